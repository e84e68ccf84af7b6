velomar_fuzzer(route_iproute2 LIBS qvlbasic)
