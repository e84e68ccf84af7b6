# Every suite of a program's listing becomes a CTest test, also the one
# after a case whose parameter opens a square bracket it does not close.
#   cmake -DOUT=<file> -P suite_listing_check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/GTestSuites.cmake)
velomar_add_suites("${OUT}" "${CMAKE_CURRENT_LIST_DIR}/suitelisting/listing.sh" "" "" "" 60 "" "" OFF 1)
file(READ "${OUT}" script)
foreach(suite Values/Parse Shapes/After Plain)
  if(NOT script MATCHES "add_test\\(\\[==\\[${suite}\\]==\\]")
    message(FATAL_ERROR "suite ${suite} not registered:\n${script}")
  endif()
endforeach()
