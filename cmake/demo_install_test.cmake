# Configures SOURCE_DIR afresh in WORK_DIR with the compiler COMPILER (and
# the C compiler C_COMPILER, for GoogleTest built from source, where set)
# and the flags FLAGS and LINKER_FLAGS of the build under test, builds the demo
# alone, JOBS jobs at a time, as the demo workflow does, and installs that
# build. The install must succeed, hold exactly the files INSTALLED
# ("|"-separated), and its PROGRAM must check the broken sample book (see
# run_sample.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/run_sample.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT JOBS MATCHES "^[1-9][0-9]*$")
  set(JOBS 1)
endif()
set(build ${WORK_DIR}/build)
set(c_compiler "")
if(C_COMPILER)
  set(c_compiler -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -DCMAKE_BUILD_TYPE=${CONFIG}
                        -DCMAKE_CXX_COMPILER=${COMPILER} ${c_compiler} "-DCMAKE_CXX_FLAGS=${FLAGS}"
                        "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
                        -DBOOKCHECK_GTEST_FROM_SOURCE=${GTEST_FROM_SOURCE}
                OUTPUT_QUIET RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring ${build}: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target demo --parallel ${JOBS}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the demo in ${build}:\n${out}")
endif()

install_and_check(${build} ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
