velomar_fuzzer(m2_resolver_file LIBS map2 vncommon qvlbasic)
