velomar_fuzzer(fifo_lines LIBS qvlbasic)
