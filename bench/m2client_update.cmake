velomar_benchmark(m2client_update LIBS map2 vncommon qvlbasic)
