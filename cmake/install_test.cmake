# Installs BUILD_DIR (configuration CONFIG) into a scratch prefix under
# WORK_DIR, checks that exactly
# the files INSTALLED ("|"-separated) were installed, and runs the installed
# PROGRAM on the broken sample book (see run_sample.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/run_sample.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
string(REPLACE "|" ";" expected "${INSTALLED}")
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files: ${installed}, expected ${expected}")
endif()

run_sample(${prefix}/${PROGRAM} ${WORK_DIR}/book)
file(REMOVE_RECURSE ${WORK_DIR})
