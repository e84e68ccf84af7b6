velomar_fuzzer(lm_repair_config LIBS map2 vncommon qvlbasic)
