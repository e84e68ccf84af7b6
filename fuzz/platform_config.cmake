velomar_fuzzer(platform_config LIBS vncommon qvlbasic)
