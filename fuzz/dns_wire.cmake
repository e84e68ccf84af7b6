velomar_fuzzer(dns_wire LIBS qvlbasic)
