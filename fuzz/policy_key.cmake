velomar_fuzzer(policy_key LIBS hipcfg map2 vncommon qvlbasic)
