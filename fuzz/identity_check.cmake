velomar_fuzzer(identity_check LIBS qvlbasic)
