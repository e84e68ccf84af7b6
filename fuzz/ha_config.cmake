velomar_fuzzer(ha_config LIBS vncommon qvlbasic)
