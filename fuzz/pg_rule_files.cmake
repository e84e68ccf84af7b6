velomar_fuzzer(pg_rule_files LIBS map2 vncommon qvlbasic)
