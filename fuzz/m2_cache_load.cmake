velomar_fuzzer(m2_cache_load LIBS map2 vncommon qvlbasic)
