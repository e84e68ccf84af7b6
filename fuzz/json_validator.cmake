velomar_fuzzer(json_validator LIBS qvlbasic)
