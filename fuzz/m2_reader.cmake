velomar_fuzzer(m2_reader LIBS map2 vncommon qvlbasic)
