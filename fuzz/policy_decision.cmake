velomar_fuzzer(policy_decision LIBS hipcfg map2 vncommon qvlbasic)
