velomar_fuzzer(pkt_vlan_pop LIBS hipd qvlbasic)
