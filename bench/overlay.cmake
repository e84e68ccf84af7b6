# The daemon built with the test configuration plug-in in place of the real
# one: peers, keys, policy, port group and underlay come from
# "test_overlay.conf" (tests/support/testcfg), which also installs the
# daemon's calls to the plug-in in place of util/hip_cfg_hooks.cpp. The
# overlay benchmark script, the demo and the end-to-end test run it between
# network namespaces.
if(NOT VELOMAR_TSAN)
  add_executable(hip-testcfg ${CMAKE_SOURCE_DIR}/src/main.cpp
                             ${CMAKE_SOURCE_DIR}/tests/support/testcfg/TestConfigPlugin.cpp
                             "$<FILTER:$<TARGET_OBJECTS:hipd>,EXCLUDE,/util/hip_cfg_hooks\\.cpp\\.o$>")
  find_package(ZLIB REQUIRED)
  target_link_libraries(hip-testcfg PRIVATE hippkt ZLIB::ZLIB PkgConfig::LWS OpenSSL::SSL)
  velomar_link_whole(hip-testcfg velsh map2features map2 vncommon qvlbasic)
endif()
