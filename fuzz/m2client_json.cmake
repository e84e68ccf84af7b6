velomar_fuzzer(m2client_json LIBS map2 vncommon qvlbasic)
