velomar_fuzzer(os_release LIBS qvlbasic)
