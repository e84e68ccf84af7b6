velomar_fuzzer(overlay_firewall LIBS map2features map2 vncommon qvlbasic)
