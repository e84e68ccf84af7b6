velomar_fuzzer(dirigon_status LIBS velsh vncommon qvlbasic)
