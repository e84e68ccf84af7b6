velomar_benchmark(netlink_routes LIBS qvlbasic)
