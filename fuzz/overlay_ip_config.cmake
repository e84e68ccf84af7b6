velomar_fuzzer(overlay_ip_config LIBS map2 vncommon qvlbasic)
