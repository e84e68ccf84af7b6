velomar_fuzzer(plugin_rpc_methods LIBS hipcfg map2 vncommon qvlbasic)
