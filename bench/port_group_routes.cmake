velomar_benchmark(port_group_routes LIBS map2 vncommon qvlbasic)
