velomar_fuzzer(flow_from_json LIBS vncommon qvlbasic)
