velomar_fuzzer(ring_file LIBS map2 vncommon qvlbasic)
