velomar_fuzzer(parse_uri LIBS qvlbasic)
