velomar_fuzzer(line_editor LIBS velsh qvlbasic)
