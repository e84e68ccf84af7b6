velomar_benchmark(m2_cache_store LIBS map2 vncommon qvlbasic)
