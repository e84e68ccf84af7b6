velomar_fuzzer(monitor_definitions LIBS map2 vncommon qvlbasic)
