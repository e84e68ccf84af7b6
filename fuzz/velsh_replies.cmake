velomar_fuzzer(velsh_replies LIBS velsh qvlbasic)
