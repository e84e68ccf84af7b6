velomar_fuzzer(plugin_port_groups LIBS hipcfg map2 vncommon qvlbasic)
