# Runs SAMPLEBOOK (through EMULATOR, "|"-separated, when set) with no or bad
# arguments. Each time it must exit with status 2, print its usage with
# every kind on standard error, and make no folder.
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(folder ${WORK_DIR}/book)
# Each case is its arguments, with "|" between them.
set(cases "" "good" "bogus|${folder}" "scattered-0|${folder}" "scattered-2049|${folder}"
          "scattered-1x|${folder}" "scattered-|${folder}" "good|${folder}|more")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" args "${case}")
  execute_process(COMMAND ${emulator} ${SAMPLEBOOK} ${args} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(made "")
  if(EXISTS ${folder})
    set(made ", and it made ${folder}")
  endif()
  if(NOT status EQUAL 2 OR NOT out STREQUAL "" OR made)
    message(FATAL_ERROR "samplebook ${args}: status ${status}, standard output '${out}'${made}")
  endif()
  foreach(line "usage: samplebook KIND FOLDER" "  good " "  broken " "  full " "  sparse "
               "  large " "  failing " "  scattered-N ")
    string(FIND "${err}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "samplebook ${args} does not print '${line}':\n${err}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
