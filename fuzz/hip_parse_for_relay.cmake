velomar_fuzzer(hip_parse_for_relay LIBS hipd velsh qvlbasic)
