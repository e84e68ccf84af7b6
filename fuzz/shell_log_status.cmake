velomar_fuzzer(shell_log_status LIBS velsh qvlbasic)
