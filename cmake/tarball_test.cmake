# Unpacks the portable Linux tarball TARBALL into WORK_DIR, checks its files
# and that its program needs no glibc newer than the oldest maintained
# distribution's, and (with RUN) runs it in an empty root, a chroot holding nothing but the
# program and a sample book: it must need no file from the system and print
# the same bytes, with the same status, as the normal build BOOKCHECK.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${TARBALL} WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE status)
file(GLOB_RECURSE files RELATIVE ${WORK_DIR} ${WORK_DIR}/*)
list(SORT files)
set(expected "${NAME}/README.md;${NAME}/bookcheck;${NAME}/bookcheck.1")
if(NOT status EQUAL 0 OR NOT files STREQUAL expected)
  message(FATAL_ERROR "the tarball holds: ${files}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/glibc_check.cmake)
require_old_glibc_program(${WORK_DIR}/${NAME}/bookcheck ${OBJDUMP})
if(NOT RUN)
  file(REMOVE_RECURSE ${WORK_DIR})
  return()  # a cross build: its program is checked, not run
endif()

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(CHROOT chroot PATHS /usr/sbin /sbin)
if(NOT uid STREQUAL "0" OR NOT CHROOT)
  message("SKIPPED: making an empty root needs root and chroot")
  file(REMOVE_RECURSE ${WORK_DIR})
  return()
endif()

set(root ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${root} ${WORK_DIR}/normal)
execute_process(COMMAND ${SAMPLEBOOK} broken ${root} RESULT_VARIABLE status)
file(COPY ${root}/book.bin DESTINATION ${WORK_DIR}/normal)
file(COPY ${WORK_DIR}/${NAME}/bookcheck DESTINATION ${root})
file(GLOB everything RELATIVE ${root} ${root}/*)
list(SORT everything)
if(NOT status EQUAL 0 OR NOT everything STREQUAL "book.bin;bookcheck")
  message(FATAL_ERROR "the root holds: ${everything}")
endif()

execute_process(COMMAND ${CHROOT} ${root} /bookcheck
  RESULT_VARIABLE static_status OUTPUT_FILE ${WORK_DIR}/static.out ERROR_FILE ${WORK_DIR}/static.err)
execute_process(COMMAND ${BOOKCHECK} WORKING_DIRECTORY ${WORK_DIR}/normal
  RESULT_VARIABLE normal_status OUTPUT_FILE ${WORK_DIR}/normal.out ERROR_FILE ${WORK_DIR}/normal.err)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/static.out ${WORK_DIR}/normal.out
  RESULT_VARIABLE out_differs)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/static.err ${WORK_DIR}/normal.err
  RESULT_VARIABLE err_differs)
file(READ ${WORK_DIR}/static.out out)
file(READ ${WORK_DIR}/static.err err)
if(NOT static_status EQUAL 1 OR NOT static_status EQUAL normal_status OR out_differs OR err_differs)
  message(FATAL_ERROR "in an empty root: status ${static_status} (normal build ${normal_status})\n"
                      "stdout:\n${out}\nstderr:\n${err}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
