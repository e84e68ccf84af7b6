velomar_benchmark(device_sign LIBS qvlbasic)
