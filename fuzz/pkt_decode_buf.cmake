velomar_fuzzer(pkt_decode_buf LIBS hipd qvlbasic)
