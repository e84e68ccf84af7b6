velomar_fuzzer(dhcp_config LIBS map2features map2 vncommon qvlbasic)
