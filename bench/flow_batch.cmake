velomar_benchmark(flow_batch LIBS vncommon qvlbasic)
