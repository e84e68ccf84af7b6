velomar_fuzzer(parse_lm_state_ips LIBS velsh vncommon qvlbasic)
