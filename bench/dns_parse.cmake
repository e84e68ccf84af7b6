velomar_benchmark(dns_parse LIBS qvlbasic)
