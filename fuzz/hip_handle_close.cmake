velomar_fuzzer(hip_handle_close LIBS hipd velsh qvlbasic)
