velomar_fuzzer(jsonrpc_client LIBS qvlbasic)
