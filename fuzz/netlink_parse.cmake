velomar_fuzzer(netlink_parse LIBS qvlbasic)
