velomar_fuzzer(envelope_decrypt LIBS qvlbasic)
