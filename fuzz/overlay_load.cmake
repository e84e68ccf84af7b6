velomar_fuzzer(overlay_load LIBS vncommon qvlbasic)
