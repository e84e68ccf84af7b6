velomar_benchmark(esp_crypt LIBS hipd velsh qvlbasic)
