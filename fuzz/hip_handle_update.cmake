velomar_fuzzer(hip_handle_update LIBS hipd velsh qvlbasic)
