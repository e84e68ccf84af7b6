velomar_fuzzer(uauth_token LIBS hipcfg map2 vncommon qvlbasic)
