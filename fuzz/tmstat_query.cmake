velomar_fuzzer(tmstat_query LIBS qvlbasic)
