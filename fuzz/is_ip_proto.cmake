velomar_fuzzer(is_ip_proto LIBS hipd qvlbasic)
