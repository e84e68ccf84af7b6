velomar_benchmark(feature_wrapper LIBS map2 vncommon qvlbasic)
