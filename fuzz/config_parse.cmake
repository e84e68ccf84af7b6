velomar_fuzzer(config_parse LIBS qvlbasic)
