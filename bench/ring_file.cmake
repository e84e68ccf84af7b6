velomar_benchmark(ring_file LIBS map2 vncommon qvlbasic)
