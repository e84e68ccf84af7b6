velomar_benchmark(overlay_load LIBS vncommon qvlbasic)
