velomar_fuzzer(hip_parse_hdr LIBS hipd velsh qvlbasic)
