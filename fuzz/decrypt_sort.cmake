velomar_fuzzer(decrypt_sort LIBS hipd velsh qvlbasic)
