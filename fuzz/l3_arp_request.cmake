velomar_fuzzer(l3_arp_request LIBS hipd qvlbasic)
