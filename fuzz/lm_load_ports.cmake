velomar_fuzzer(lm_load_ports LIBS map2features map2 vncommon qvlbasic)
