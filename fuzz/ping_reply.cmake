velomar_fuzzer(ping_reply LIBS qvlbasic)
