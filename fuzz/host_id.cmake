velomar_fuzzer(host_id LIBS hipd velsh qvlbasic)
