velomar_benchmark(tap_offload LIBS hipd velsh qvlbasic)
