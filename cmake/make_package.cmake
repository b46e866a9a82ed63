# make_package(GENERATOR PATTERN): makes the package of BUILD_DIR with cpack
# into WORK_DIR (emptied first) and sets "package" to the one file matching
# PATTERN that it made.
function(make_package generator pattern)
  file(REMOVE_RECURSE ${WORK_DIR})
  execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ${generator} -C ${CONFIG}
                          --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(GLOB made ${WORK_DIR}/${pattern})
  list(LENGTH made count)
  if(NOT status EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "cpack -G ${generator} (status ${status}) made ${count} packages:\n${out}")
  endif()
  set(package ${made} PARENT_SCOPE)
endfunction()
