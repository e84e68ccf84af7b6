velomar_fuzzer(ports_file LIBS vncommon qvlbasic)
