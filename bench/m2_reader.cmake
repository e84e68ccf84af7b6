velomar_benchmark(m2_reader LIBS map2 vncommon qvlbasic)
