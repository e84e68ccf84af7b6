velomar_benchmark(policy_match LIBS vncommon qvlbasic)
