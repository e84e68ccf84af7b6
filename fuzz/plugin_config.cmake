velomar_fuzzer(plugin_config LIBS hipcfg map2 vncommon qvlbasic)
