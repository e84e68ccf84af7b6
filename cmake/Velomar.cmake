# Build helpers shared by src/, tests/, fuzz/ and bench/.

# The libraries compile their files in batches, one unit each, as the test
# programs do: a batch shares one anonymous namespace, so a library's
# file-local names must all differ (build.library_file_local_names). Eight
# a batch: sixteen compile 12 % cheaper but change the order of the
# libraries' static objects, on which a daemon test was seen to depend
# (docs/testing.md).
option(VELOMAR_LIBRARY_UNITY "Compile the libraries' files in batches" ON)
set(VELOMAR_LIBRARY_BATCH 8 CACHE STRING "Files per batch of a library")
set_property(GLOBAL PROPERTY velomar_libraries "")

# velomar_library_batches(<target>)
# Batches a library's files and lists it for the file-local name check.
function(velomar_library_batches target)
  if(VELOMAR_LIBRARY_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELOMAR_LIBRARY_BATCH})
  endif()
  set_property(GLOBAL APPEND PROPERTY velomar_libraries ${target})
endfunction()

# velomar_library(<name> DIRS <dir>... [EXCLUDE <regex>] [DEPS <lib>...])
# A static library made of every .cpp/.c below the given folders of src/.
function(velomar_library name)
  cmake_parse_arguments(A "" "EXCLUDE" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/src/${d}/*.cpp ${CMAKE_SOURCE_DIR}/src/${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  if(VELOMAR_LIBRARY_PCH)
    target_precompile_headers(${name} PRIVATE <algorithm> <atomic> <cstdint> <cstring> <functional> <map> <memory>
                              <mutex> <set> <sstream> <string> <utility> <vector>)
  endif()
  velomar_library_batches(${name})
endfunction()

# velomar_link_whole(<target> <lib>...)
# Links whole archives, so units that only register themselves from static
# initialisers (RPC bindings, keystores, features) are not dropped by the linker.
function(velomar_link_whole target)
  foreach(lib ${ARGN})
    # Linked normally too, for its own dependencies and the build order; the
    # second mention pulls nothing more.
    target_link_libraries(${target} PRIVATE ${lib})
    target_link_options(${target} PRIVATE
      "SHELL:-Wl,--whole-archive $<TARGET_FILE:${lib}> -Wl,--no-whole-archive")
  endforeach()
endfunction()
