velomar_fuzzer(m2conn_poll LIBS map2 vncommon qvlbasic)
