velomar_fuzzer(dns_cache_load LIBS map2features map2 vncommon qvlbasic)
