velomar_fuzzer(icmp_answers LIBS hipd qvlbasic)
