velomar_fuzzer(m2_server_file LIBS map2 vncommon qvlbasic)
