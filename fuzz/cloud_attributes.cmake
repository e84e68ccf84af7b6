velomar_fuzzer(cloud_attributes LIBS map2features map2 vncommon qvlbasic)
