velomar_fuzzer(hip_parse_r1 LIBS hipd velsh qvlbasic)
