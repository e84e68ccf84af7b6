velomar_fuzzer(route_table_id LIBS map2 vncommon qvlbasic)
