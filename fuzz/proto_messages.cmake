velomar_fuzzer(proto_messages LIBS vncommon qvlbasic)
