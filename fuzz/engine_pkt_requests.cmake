velomar_fuzzer(engine_pkt_requests LIBS hipd velsh qvlbasic)
