velomar_fuzzer(tmstat_segment LIBS qvlbasic)
