velomar_benchmark(dispatch_jobs LIBS map2 vncommon qvlbasic)
