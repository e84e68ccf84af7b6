velomar_fuzzer(policy_frames LIBS hipd velsh qvlbasic)
