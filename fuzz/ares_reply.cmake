velomar_fuzzer(ares_reply LIBS qvlbasic)
