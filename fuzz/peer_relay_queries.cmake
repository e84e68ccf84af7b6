velomar_fuzzer(peer_relay_queries LIBS hipcfg map2 vncommon qvlbasic)
