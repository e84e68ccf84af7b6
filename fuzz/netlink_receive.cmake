velomar_fuzzer(netlink_receive LIBS qvlbasic)
