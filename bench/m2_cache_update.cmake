velomar_benchmark(m2_cache_update LIBS map2 vncommon qvlbasic)
