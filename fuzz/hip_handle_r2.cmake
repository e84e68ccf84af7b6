velomar_fuzzer(hip_handle_r2 LIBS hipd velsh qvlbasic)
