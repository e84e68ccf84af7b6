velomar_benchmark(velsh_highlight LIBS velsh qvlbasic)
