velomar_fuzzer(overlay_flows LIBS map2features map2 vncommon qvlbasic)
