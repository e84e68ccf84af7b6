velomar_fuzzer(m2_channel_name LIBS map2 vncommon qvlbasic)
