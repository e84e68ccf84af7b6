velomar_benchmark(flow_table LIBS map2features map2 vncommon qvlbasic)
target_include_directories(bench_flow_table PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
