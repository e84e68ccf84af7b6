velomar_fuzzer(lm_ping_targets LIBS map2 vncommon qvlbasic)
