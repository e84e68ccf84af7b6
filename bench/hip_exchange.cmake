velomar_benchmark(hip_exchange LIBS hipd velsh qvlbasic)
