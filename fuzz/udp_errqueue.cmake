velomar_fuzzer(udp_errqueue LIBS hipd velsh qvlbasic)
