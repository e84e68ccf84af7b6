# Installs the build under a prefix of its own, staged in a fresh folder
# given as DESTDIR (the fixed paths of the unit and scripts land there too,
# never on the machine), and checks that "velsh" is a link to "hip" in the
# prefix's bin folder.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${PREFIX}"
                        ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix /velomar-prefix-check
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}): ${out}${err}")
endif()
set(bin "${PREFIX}/velomar-prefix-check/${BINDIR}")
if(NOT EXISTS "${bin}/hip")
  message(FATAL_ERROR "no hip in ${bin}")
endif()
if(NOT IS_SYMLINK "${bin}/velsh")
  message(FATAL_ERROR "no velsh link in ${bin}")
endif()
file(READ_SYMLINK "${bin}/velsh" target)
if(NOT target STREQUAL "hip")
  message(FATAL_ERROR "velsh points at ${target}, not hip")
endif()
file(REMOVE_RECURSE "${PREFIX}")
