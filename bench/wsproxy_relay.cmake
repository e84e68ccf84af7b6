velomar_benchmark(wsproxy_relay LIBS map2features map2 vncommon qvlbasic)
# The echoing test relay is the other end; a tree without tests builds it here.
find_package(OpenSSL REQUIRED)
if(TARGET testsupport)
  target_link_libraries(bench_wsproxy_relay PRIVATE testsupport)
else()
  target_sources(bench_wsproxy_relay PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/WsRelayServer.cpp
                                             ${CMAKE_SOURCE_DIR}/tests/support/LoopbackTls.cpp)
  target_include_directories(bench_wsproxy_relay PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/support)
endif()
target_link_libraries(bench_wsproxy_relay PRIVATE OpenSSL::SSL)
