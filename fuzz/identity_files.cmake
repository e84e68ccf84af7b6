velomar_fuzzer(identity_files LIBS qvlbasic)
