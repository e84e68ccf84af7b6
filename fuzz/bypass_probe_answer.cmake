velomar_fuzzer(bypass_probe_answer LIBS map2features map2 vncommon qvlbasic)
