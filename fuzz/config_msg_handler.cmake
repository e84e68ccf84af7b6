velomar_fuzzer(config_msg_handler LIBS hipcfg map2 vncommon qvlbasic)
