velomar_fuzzer(relay_packets LIBS hipd velsh qvlbasic)
