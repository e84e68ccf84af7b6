velomar_fuzzer(dns_snoop LIBS map2features map2 vncommon qvlbasic)
