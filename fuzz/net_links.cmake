velomar_fuzzer(net_links LIBS map2 vncommon qvlbasic)
