velomar_fuzzer(json_parse LIBS qvlbasic)
