velomar_fuzzer(wsproxy_updates LIBS map2features map2 vncommon qvlbasic)
