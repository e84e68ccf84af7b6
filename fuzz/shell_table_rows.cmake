velomar_fuzzer(shell_table_rows LIBS velsh qvlbasic)
