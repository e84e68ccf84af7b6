velomar_fuzzer(lm_settings LIBS map2 vncommon qvlbasic)
