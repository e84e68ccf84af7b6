velomar_fuzzer(m2_classify LIBS map2 vncommon qvlbasic)
