velomar_fuzzer(pem_load LIBS qvlbasic)
