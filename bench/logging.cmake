velomar_benchmark(logging LIBS qvlbasic)
