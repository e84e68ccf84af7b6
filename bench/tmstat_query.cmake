velomar_benchmark(tmstat_query LIBS qvlbasic)
