# Shared by the install and package tests. run_sample(PROGRAM DIR) makes the
# broken sample book in DIR with SAMPLEBOOK and checks that PROGRAM, run in
# DIR, reports its three bad slots byte for byte with exit status 1. Both
# run through EMULATOR ("|"-separated) when it is set. LINE_END is LF or CRLF.
string(REPLACE "|" ";" emulator "${EMULATOR}")
function(run_sample program dir)
  execute_process(COMMAND ${emulator} ${SAMPLEBOOK} broken ${dir} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "samplebook failed: ${status}")
  endif()
  # Through files, byte for byte: CMake's own reading drops carriage returns.
  execute_process(COMMAND ${emulator} ${program} WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE status OUTPUT_FILE ${dir}/out.txt ERROR_FILE ${dir}/err.txt)
  set(expected_out "Checking indexes...\nFound 3 errors in book.\n")
  set(expected_err "End of file reached.\nBad index: 262192\nExpected 32 bytes, read 16\n\
Expected index: 262192 File Pointer: 262208\nEnd of file reached.\nBad index: 266240\n\
Expected 32 bytes, read 0\nExpected index: 266240 File Pointer: 266240\nBad index: -8\n\
Expected 32 bytes, read 0\nExpected index: -8 File Pointer: 266240\n")
  if(LINE_END STREQUAL "CRLF")
    string(REPLACE "\n" "\r\n" expected_out "${expected_out}")
    string(REPLACE "\n" "\r\n" expected_err "${expected_err}")
  endif()
  file(WRITE ${dir}/expected_out.txt "${expected_out}")
  file(WRITE ${dir}/expected_err.txt "${expected_err}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/out.txt ${dir}/expected_out.txt
    RESULT_VARIABLE out_differs)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/err.txt ${dir}/expected_err.txt
    RESULT_VARIABLE err_differs)
  if(NOT status EQUAL 1 OR out_differs OR err_differs)
    file(READ ${dir}/out.txt out HEX)
    file(READ ${dir}/err.txt err HEX)
    message(FATAL_ERROR "${program}: status ${status}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
endfunction()

# install_and_check(BUILD PREFIX): installs BUILD into PREFIX; the install
# must succeed and hold exactly the files INSTALLED ("|"-separated), and its
# PROGRAM must check the broken sample book, made in "book" beside PREFIX.
function(install_and_check build prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${prefix} ${ARGN}
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${build} failed:\n${out}")
  endif()
  file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
  list(SORT installed)
  string(REPLACE "|" ";" expected "${INSTALLED}")
  if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed files: ${installed}, expected ${expected}")
  endif()
  get_filename_component(beside ${prefix} DIRECTORY)
  run_sample(${prefix}/${PROGRAM} ${beside}/book)
endfunction()
