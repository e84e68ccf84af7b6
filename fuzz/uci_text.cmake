velomar_fuzzer(uci_text LIBS vncommon qvlbasic)
