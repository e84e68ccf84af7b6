velomar_benchmark(overlay_ip_config LIBS map2 vncommon qvlbasic)
