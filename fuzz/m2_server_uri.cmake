velomar_fuzzer(m2_server_uri LIBS map2 vncommon qvlbasic)
