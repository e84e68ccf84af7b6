velomar_fuzzer(tmcol_value LIBS qvlbasic)
