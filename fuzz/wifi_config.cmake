velomar_fuzzer(wifi_config LIBS map2features map2 vncommon qvlbasic)
