velomar_fuzzer(netmon_rt_tables LIBS map2features map2 vncommon qvlbasic)
