velomar_fuzzer(uci_show LIBS vncommon qvlbasic)
