velomar_fuzzer(base64_decode LIBS qvlbasic)
