velomar_fuzzer(ws_receive LIBS hipd qvlbasic)
