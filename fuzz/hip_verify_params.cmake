velomar_fuzzer(hip_verify_params LIBS hipd velsh qvlbasic)
