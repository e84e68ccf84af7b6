velomar_fuzzer(agent_method_params LIBS map2features map2 vncommon qvlbasic)
