velomar_fuzzer(http_parser LIBS qvlbasic)
