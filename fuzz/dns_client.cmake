velomar_fuzzer(dns_client LIBS map2features map2 vncommon qvlbasic)
