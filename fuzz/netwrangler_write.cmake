velomar_fuzzer(netwrangler_write LIBS vncommon qvlbasic)
