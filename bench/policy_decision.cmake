velomar_benchmark(policy_decision LIBS hipcfg map2 vncommon qvlbasic)
