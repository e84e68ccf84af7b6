velomar_fuzzer(hip_parse_i2 LIBS hipd velsh qvlbasic)
