velomar_fuzzer(m2_cache_updates LIBS map2 vncommon qvlbasic)
