# Builds the Windows ZIP of BUILD_DIR into WORK_DIR, twice, checks that the
# two are the same and what the ZIP holds, unpacks
# it and runs the program in it on the broken sample book (see
# run_sample.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/run_sample.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(zip ${WORK_DIR}/bookcheck-${VERSION}-win64.zip)
if(NOT status EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack (status ${status}) did not make ${zip}:\n${out}")
endif()

# Made again a little later, it is the same file: its time stamps come from
# the commit.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2)
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake
                        -B ${WORK_DIR}/again RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
file(SHA256 ${zip} first)
file(SHA256 ${WORK_DIR}/again/bookcheck-${VERSION}-win64.zip second)
if(NOT status EQUAL 0 OR NOT first STREQUAL second)
  message(FATAL_ERROR "two runs of cpack made different ZIP files")
endif()

file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}/unpacked
  RESULT_VARIABLE status)
set(top ${WORK_DIR}/unpacked/bookcheck-${VERSION}-win64)
file(GLOB_RECURSE files RELATIVE ${top} ${top}/*)
list(SORT files)
if(NOT status EQUAL 0 OR NOT files STREQUAL "README.md;bookcheck.exe;bookcheck.txt")
  message(FATAL_ERROR "the ZIP holds: ${files}")
endif()
file(READ ${top}/bookcheck.txt manual HEX)
string(HEX "EXIT STATUS\r\n" heading)
string(FIND "${manual}" "${heading}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "bookcheck.txt is not the manual with Windows line endings")
endif()

run_sample(${top}/bookcheck.exe ${WORK_DIR}/book)
file(REMOVE_RECURSE ${WORK_DIR})
