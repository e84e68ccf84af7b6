velomar_benchmark(iptrie_lookup LIBS qvlbasic)
