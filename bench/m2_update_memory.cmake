velomar_benchmark(m2_update_memory LIBS hipcfg map2features map2 vncommon qvlbasic)
