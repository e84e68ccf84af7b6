velomar_benchmark(sadb_lookup LIBS hipd qvlbasic)
