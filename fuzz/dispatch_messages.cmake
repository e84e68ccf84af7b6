velomar_fuzzer(dispatch_messages LIBS map2 vncommon qvlbasic)
target_include_directories(fuzz_dispatch_messages PRIVATE ${CMAKE_SOURCE_DIR}/tests)
