velomar_fuzzer(event_record LIBS map2 vncommon qvlbasic)
