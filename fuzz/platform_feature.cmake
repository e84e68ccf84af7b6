velomar_fuzzer(platform_feature LIBS map2features map2 vncommon qvlbasic)
