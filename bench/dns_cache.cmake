velomar_benchmark(dns_cache LIBS map2features map2 vncommon qvlbasic)
