# Makes the Windows ZIP of BUILD_DIR in WORK_DIR, checks what it holds,
# unpacks it and runs the program in it on the broken sample book (see
# run_sample.cmake). Then builds SOURCE_DIR twice without tests, with the
# toolchain file TOOLCHAIN, the compiler COMPILER and the flags FLAGS and
# LINKER_FLAGS of the build under test, JOBS jobs at a time, in two folders
# of WORK_DIR whose paths differ in length, the second a few seconds after
# the first; makes the ZIP of each; and fails unless the two programs and
# the two ZIP files are byte for byte the same.
include(${CMAKE_CURRENT_LIST_DIR}/run_sample.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(name bookcheck-${VERSION}-win64)
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(zip ${WORK_DIR}/${name}.zip)
if(NOT status EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack (status ${status}) did not make ${zip}:\n${out}")
endif()

file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}/unpacked
  RESULT_VARIABLE status)
set(top ${WORK_DIR}/unpacked/${name})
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

# Two builds of one commit, in different folders and at different times,
# make the same program and the same ZIP: no time stamp but the commit's,
# no build path.
if(NOT JOBS MATCHES "^[1-9][0-9]*$")
  set(JOBS 1)
endif()
foreach(build one second-build)
  set(dir ${WORK_DIR}/${build})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -DBUILD_TESTING=OFF
                          -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
                          -DCMAKE_CXX_COMPILER=${COMPILER} "-DCMAKE_CXX_FLAGS=${FLAGS}"
                          "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
                  OUTPUT_QUIET RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${dir}: ${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} --parallel ${JOBS}
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building ${dir}:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP WORKING_DIRECTORY ${dir}
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT EXISTS ${dir}/${name}.zip)
    message(FATAL_ERROR "cpack -G ZIP in ${dir} (status ${status}):\n${out}")
  endif()
  if(build STREQUAL "one")
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2)
  endif()
endforeach()
foreach(file bookcheck.exe ${name}.zip)
  file(SHA256 ${WORK_DIR}/one/${file} a)
  file(SHA256 ${WORK_DIR}/second-build/${file} b)
  message("${a}  ${file}")
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "${file} differs between two builds of one commit:\n${a}\n${b}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
