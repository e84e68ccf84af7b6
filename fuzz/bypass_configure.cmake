velomar_fuzzer(bypass_configure LIBS map2features map2 vncommon qvlbasic)
