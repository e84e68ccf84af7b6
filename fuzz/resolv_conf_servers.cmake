velomar_fuzzer(resolv_conf_servers LIBS map2 vncommon qvlbasic)
