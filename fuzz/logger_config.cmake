velomar_fuzzer(logger_config LIBS qvlbasic)
