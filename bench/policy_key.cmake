velomar_benchmark(policy_key LIBS hipcfg map2 vncommon qvlbasic)
