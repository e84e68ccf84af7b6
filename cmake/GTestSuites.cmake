# Registers the GoogleTest suites of a test program as CTest tests, read
# from the program's --gtest_list_tests when ctest starts. Each CTest test
# runs a group of up to <per_test> neighbouring suites in one process: a
# start of a sanitizer-built program costs about a CPU-second, which a
# process per case, and later per suite, made most of the test run. Every
# program passes run whole (tools/run_whole.sh), so suites may share one.
#
# velomar_add_suites(<out> <program> <prefix> <filter> <labels> <timeout>
#                    <isolated> <record> <threaded_only> <per_test>)
# writes the add_test calls into <out>, which the file velomar_suite_tests
# (tests/CMakeLists.txt) generates for each program then includes. A test is
# named after its suites, joined by ':' as in a filter, so `ctest -R Suite`
# runs the group holding it; with "VELOMAR_SUITE_TESTS" set in ctest's
# environment each suite is a test of its own (`VELOMAR_SUITE_TESTS=1
# ctest -R '^Suite$'`). The suites named in <isolated> (separated by ":")
# keep a test, and so a process, per case. A run of one case is
# `<program> --gtest_filter=Suite.Case`.
#
# <record> is the program's folder of suites that started a thread, one
# empty file per suite ('.' for '/' in its name), written by the test support (ProcessEnvironment)
# when a run has "VELOMAR_THREAD_RECORD" set. Recorded suites are grouped
# apart from the others, and their groups carry the label "threads". With
# <threaded_only> set, only they are registered, or every suite while the
# program has no record yet; nothing is recorded then.

function(velomar_add_suites out program prefix filter labels timeout isolated record threaded_only per_test)
  string(REPLACE ":" ";" isolated "${isolated}")
  if(DEFINED ENV{VELOMAR_SUITE_TESTS} OR per_test LESS 1)
    set(per_test 1)
  endif()
  set(threaded "")
  set(recorded FALSE)
  if(record AND IS_DIRECTORY "${record}")
    file(GLOB threaded RELATIVE "${record}" "${record}/*")
    set(recorded TRUE)
  endif()
  set(script "")
  # The listing in JSON too, for the file each case is written in.
  set(args --gtest_list_tests "--gtest_output=json:${out}.json")
  if(filter)
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  file(REMOVE "${out}.json")
  execute_process(COMMAND "${program}" ${args}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                  RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    # A program that cannot list its tests fails as a test of its own.
    file(WRITE "${out}" "add_test([==[${prefix}LIST_TESTS]==] [==[${program}]==] --gtest_list_tests)\n")
    return()
  endif()
  # The suites of an end-to-end file (the real executable with the test
  # manager, tens of seconds a case) keep a test per case: grouped, they
  # would hold one slot for the length of several.
  set(alone "")
  set(suite_cost "")
  if(EXISTS "${out}.json")
    file(STRINGS "${out}.json" json_lines REGEX "^      \"name\": |\"file\": ")
    set(json_suite "")
    foreach(json_line IN LISTS json_lines)
      if(json_line MATCHES "^      \"name\": \"([^\"]+)\"")
        set(json_suite "${CMAKE_MATCH_1}")
      elseif(json_line MATCHES "_e2e_test\\.cpp\"")
        list(APPEND alone "${json_suite}")
      endif()
    endforeach()
  endif()
  # A case's parameter, shown after "  # ", may hold a "[" it does not
  # close, which makes a CMake list keep the separators after it: the
  # suites that follow would be lost.
  string(REGEX REPLACE "  # [^\n]*" "" listing "${listing}")
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  # The open groups: suites that start threads and the others.
  set(group_threads "")
  set(group_plain "")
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
  _velomar_group_done(threads)
  _velomar_group_done(plain)
  file(WRITE "${out}" "${script}")
endfunction()

macro(_velomar_suite_done)
  # ctest reads this without a project's policies: no IN_LIST here.
  set(suite_threaded FALSE)
  string(REPLACE "/" "." recorded_as "${suite}")
  list(FIND threaded "${recorded_as}" at)
  if(at GREATER -1 OR (threaded_only AND NOT recorded))
    set(suite_threaded TRUE)
  endif()
  if(threaded_only AND NOT suite_threaded)
    # Not a thread starter: left to the sanitizer tree.
  elseif(suite AND enabled GREATER 0 AND NOT suite MATCHES "^DISABLED_")
    set(suite_labels ${labels})
    if(suite_threaded)
      list(APPEND suite_labels threads)
    endif()
    list(FIND isolated "${suite}" at)
    if(at GREATER -1)
      foreach(one IN LISTS cases)
        _velomar_add_one("${prefix}${suite}.${one}" "${suite}.${one}")
      endforeach()
    else()
      if(suite_threaded)
        set(kind threads)
      else()
        set(kind plain)
      endif()
      list(FIND alone "${suite}" at)
      if(at GREATER -1)
        # A test per case, started first: each takes tens of seconds, mostly
        # waiting on the daemons, so they overlap each other and the rest
        # instead of holding one slot in turn at the end of a run.
        set(suite_cost 100)
        foreach(one IN LISTS cases)
          _velomar_add_one("${prefix}${suite}.${one}" "${suite}.${one}")
        endforeach()
        set(suite_cost "")
      else()
        list(APPEND group_${kind} "${suite}")
        list(LENGTH group_${kind} held)
        if(held GREATER_EQUAL per_test)
          _velomar_group_done(${kind})
        endif()
      endif()
    endif()
  endif()
endmacro()

# Registers the open group of that kind as one test and empties it.
macro(_velomar_group_done kind)
  if(NOT "${group_${kind}}" STREQUAL "")
    set(suite_labels ${labels})
    if("${kind}" STREQUAL "threads")
      list(APPEND suite_labels threads)
    endif()
    string(REPLACE ";" ":" group_name "${group_${kind}}")
    string(REPLACE ";" ".*:" group_pattern "${group_${kind}}")
    _velomar_add_one("${prefix}${group_name}" "${group_pattern}.*")
    set(group_${kind} "")
  endif()
endmacro()

macro(_velomar_add_one name pattern)
  string(APPEND script "add_test([==[${name}]==] [==[${program}]==] [==[--gtest_filter=${pattern}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout}")
  if(suite_labels)
    string(APPEND script " LABELS [==[${suite_labels}]==]")
  endif()
  if(suite_cost)
    string(APPEND script " COST ${suite_cost}")
  endif()
  if(record AND NOT threaded_only)
    string(APPEND script " ENVIRONMENT [==[VELOMAR_THREAD_RECORD=${record}]==]")
  endif()
  string(APPEND script ")\n")
endmacro()
