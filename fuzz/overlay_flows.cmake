velomar_fuzzer(overlay_flows LIBS map2features map2 vncommon qvlbasic)
target_include_directories(fuzz_overlay_flows PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
