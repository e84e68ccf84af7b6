velomar_fuzzer(netmon_peer_update LIBS map2features map2 vncommon qvlbasic)
