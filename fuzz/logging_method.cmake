velomar_fuzzer(logging_method LIBS qvlbasic)
