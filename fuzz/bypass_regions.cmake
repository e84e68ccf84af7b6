velomar_fuzzer(bypass_regions LIBS map2features map2 vncommon qvlbasic)
