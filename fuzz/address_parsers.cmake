velomar_fuzzer(address_parsers LIBS qvlbasic)
