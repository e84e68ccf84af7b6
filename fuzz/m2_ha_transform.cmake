velomar_fuzzer(m2_ha_transform LIBS map2 vncommon qvlbasic)
