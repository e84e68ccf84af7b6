velomar_fuzzer(velsh_hooks LIBS velsh qvlbasic)
