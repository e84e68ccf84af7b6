velomar_fuzzer(shell_policy_probe LIBS velsh qvlbasic)
