velomar_fuzzer(dmi_output LIBS vncommon qvlbasic)
