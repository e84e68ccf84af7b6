velomar_fuzzer(resolved_settings LIBS qvlbasic)
