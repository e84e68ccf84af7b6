velomar_benchmark(pkt_queue LIBS hipd qvlbasic)
