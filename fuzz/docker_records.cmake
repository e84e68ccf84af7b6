velomar_fuzzer(docker_records LIBS map2 vncommon qvlbasic)
