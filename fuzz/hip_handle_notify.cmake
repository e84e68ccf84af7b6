velomar_fuzzer(hip_handle_notify LIBS hipd velsh qvlbasic)
