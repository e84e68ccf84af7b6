velomar_fuzzer(hip_next_tlv LIBS hipd velsh qvlbasic)
