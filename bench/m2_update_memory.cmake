velomar_benchmark(m2_update_memory LIBS map2 vncommon qvlbasic)
