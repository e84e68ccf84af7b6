velomar_fuzzer(service_states LIBS map2 vncommon qvlbasic)
