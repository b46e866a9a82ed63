# Builds SOURCE_DIR twice without tests, in two folders of WORK_DIR whose
# paths differ in length, the second a few seconds after the first, with
# the compiler COMPILER and the C++ flags FLAGS and LINKER_FLAGS of the build
# under test, JOBS jobs at a time; makes the Debian package, the RPM (where
# DPKG_DEB and RPMBUILD are given) and the static tarball of each; and fails
# unless the two builds' files are byte for byte the same.
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT JOBS MATCHES "^[1-9][0-9]*$")
  set(JOBS 1)
endif()
set(made "")
foreach(build one second-build)
  set(dir ${WORK_DIR}/${build})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -DBUILD_TESTING=OFF
                          -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${COMPILER}
                          "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
                  OUTPUT_QUIET RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${dir}: ${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} --parallel ${JOBS}
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building ${dir}:\n${out}")
  endif()
  set(generators "")
  if(DPKG_DEB)
    list(APPEND generators DEB)
  endif()
  if(RPMBUILD)
    list(APPEND generators RPM)
  endif()
  foreach(generator ${generators})
    execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ${generator} WORKING_DIRECTORY ${dir}
                    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cpack -G ${generator} in ${dir}:\n${out}")
    endif()
  endforeach()
  file(GLOB files RELATIVE ${dir} ${dir}/*.deb ${dir}/*.rpm ${dir}/*.tar.gz)
  list(SORT files)
  list(APPEND made "${files}")
  if(build STREQUAL "one")
    set(first_files "${files}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2)
  endif()
endforeach()
if(NOT first_files OR NOT files STREQUAL first_files)
  message(FATAL_ERROR "the builds made different files: '${first_files}' and '${files}'")
endif()
foreach(file ${files})
  file(SHA256 ${WORK_DIR}/one/${file} a)
  file(SHA256 ${WORK_DIR}/second-build/${file} b)
  message("${a}  ${file}")
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "${file} differs between two builds of one commit:\n${a}\n${b}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
