velomar_benchmark(wsproxy_relay LIBS map2features map2 vncommon qvlbasic)
# The echoing test relay, taken from the test support as needed.
target_link_libraries(bench_wsproxy_relay PRIVATE testsupport)
