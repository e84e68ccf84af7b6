velomar_fuzzer(m2_dynamic_channels LIBS map2 vncommon qvlbasic)
