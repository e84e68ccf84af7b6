velomar_fuzzer(hip_esp_decrypt LIBS hipd velsh qvlbasic)
