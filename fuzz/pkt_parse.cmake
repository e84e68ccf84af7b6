velomar_fuzzer(pkt_parse LIBS hipd qvlbasic)
