velomar_fuzzer(hip_conf LIBS hipd velsh qvlbasic)
