velomar_fuzzer(tcp_mss_clamp LIBS hipd velsh qvlbasic)
