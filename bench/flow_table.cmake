velomar_benchmark(flow_table LIBS map2features map2 vncommon qvlbasic)
