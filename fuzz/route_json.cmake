velomar_fuzzer(route_json LIBS qvlbasic)
