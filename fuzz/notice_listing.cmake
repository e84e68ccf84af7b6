velomar_fuzzer(notice_listing LIBS velsh qvlbasic)
