velomar_fuzzer(manager_url LIBS qvlbasic)
