velomar_fuzzer(crictl_outputs LIBS map2 vncommon qvlbasic)
