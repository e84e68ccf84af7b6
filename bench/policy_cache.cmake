velomar_benchmark(policy_cache LIBS hipcfg map2 vncommon qvlbasic)
