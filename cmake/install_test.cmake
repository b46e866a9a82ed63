# Installs BUILD_DIR into a scratch prefix under WORK_DIR, checks what was
# installed, and runs the installed bookcheck on a broken sample book made by
# SAMPLEBOOK.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
if(NOT installed STREQUAL "bin/bookcheck;share/man/man1/bookcheck.1")
  message(FATAL_ERROR "installed files: ${installed}")
endif()

execute_process(COMMAND ${SAMPLEBOOK} broken ${WORK_DIR}/book RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "samplebook failed: ${status}")
endif()
execute_process(COMMAND ${prefix}/bin/bookcheck WORKING_DIRECTORY ${WORK_DIR}/book
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected_out "Checking indexes...\nFound 3 errors in book.\n")
set(expected_err "End of file reached.\nBad index: 262192\nExpected 32 bytes, read 16\n\
Expected index: 262192 File Pointer: 262208\nEnd of file reached.\nBad index: 266240\n\
Expected 32 bytes, read 0\nExpected index: 266240 File Pointer: 266240\nBad index: -8\n\
Expected 32 bytes, read 0\nExpected index: -8 File Pointer: 266240\n")
if(NOT status EQUAL 1 OR NOT out STREQUAL expected_out OR NOT err STREQUAL expected_err)
  message(FATAL_ERROR "installed bookcheck: status ${status}\nstdout:\n${out}\nstderr:\n${err}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
