# Registers one CTest test per GoogleTest suite of a test program, read from
# the program's --gtest_list_tests when ctest starts. A process per suite
# rather than per case: starting a sanitizer-built program costs about half
# a CPU-second, which across thousands of cases dominated the test run.
#
# velomar_add_suites(<out> <program> <prefix> <filter> <labels> <timeout>
#                    <isolated> <record> <threaded_only>)
# writes the add_test calls into <out>, which the file velomar_suite_tests
# (tests/CMakeLists.txt) generates for each program then includes. The
# suites named in <isolated> (separated by ":") keep a test, and so a
# process, per case. A run of one case is
# `<program> --gtest_filter=Suite.Case`.
#
# <record> is the program's folder of suites that started a thread, one
# empty file per suite ('.' for '/' in its name), written by the test support (ProcessEnvironment)
# when a run has "VELOMAR_THREAD_RECORD" set. Those suites carry the label
# "threads". With <threaded_only> set, only they are registered, or every
# suite while the program has no record yet; nothing is recorded then.

function(velomar_add_suites out program prefix filter labels timeout isolated record threaded_only)
  string(REPLACE ":" ";" isolated "${isolated}")
  set(threaded "")
  set(recorded FALSE)
  if(record AND IS_DIRECTORY "${record}")
    file(GLOB threaded RELATIVE "${record}" "${record}/*")
    set(recorded TRUE)
  endif()
  set(script "")
  set(args --gtest_list_tests)
  if(filter)
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${program}" ${args}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                  RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    # A program that cannot list its tests fails as a test of its own.
    file(WRITE "${out}" "add_test([==[${prefix}LIST_TESTS]==] [==[${program}]==] --gtest_list_tests)\n")
    return()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  set(enabled 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      # The flush matches regexes of its own: take the name first.
      set(next "${CMAKE_MATCH_1}")
      _velomar_suite_done()
      set(suite "${next}")
      set(enabled 0)
      set(cases "")
    elseif(line MATCHES "^  ([^ ]+)")
      set(case "${CMAKE_MATCH_1}")
      if(NOT case MATCHES "^DISABLED_")
        list(APPEND cases "${case}")
        math(EXPR enabled "${enabled} + 1")
      endif()
    endif()
  endforeach()
  _velomar_suite_done()
  file(WRITE "${out}" "${script}")
endfunction()

macro(_velomar_suite_done)
  # ctest reads this without a project's policies: no IN_LIST here.
  set(suite_labels ${labels})
  set(suite_threaded FALSE)
  string(REPLACE "/" "." recorded_as "${suite}")
  list(FIND threaded "${recorded_as}" at)
  if(at GREATER -1 OR (threaded_only AND NOT recorded))
    list(APPEND suite_labels threads)
    set(suite_threaded TRUE)
  endif()
  if(threaded_only AND NOT suite_threaded)
    # Not a thread starter: left to the sanitizer tree.
  elseif(suite AND enabled GREATER 0 AND NOT suite MATCHES "^DISABLED_")
    list(FIND isolated "${suite}" at)
    if(at GREATER -1)
      foreach(one IN LISTS cases)
        _velomar_add_one("${prefix}${suite}.${one}" "${suite}.${one}")
      endforeach()
    else()
      _velomar_add_one("${prefix}${suite}" "${suite}.*")
    endif()
  endif()
endmacro()

macro(_velomar_add_one name pattern)
  string(APPEND script "add_test([==[${name}]==] [==[${program}]==] [==[--gtest_filter=${pattern}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout}")
  if(suite_labels)
    string(APPEND script " LABELS [==[${suite_labels}]==]")
  endif()
  if(record AND NOT threaded_only)
    string(APPEND script " ENVIRONMENT [==[VELOMAR_THREAD_RECORD=${record}]==]")
  endif()
  string(APPEND script ")\n")
endmacro()
