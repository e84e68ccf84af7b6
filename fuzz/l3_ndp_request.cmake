velomar_fuzzer(l3_ndp_request LIBS hipd qvlbasic)
