velomar_fuzzer(tap_offload_split LIBS hipd velsh qvlbasic)
