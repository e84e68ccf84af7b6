velomar_fuzzer(jsonrpc_server LIBS qvlbasic)
