# Renders MAN_PAGE with GROFF, all warnings on, and fails on any warning.
if(NOT GROFF)
  message("SKIPPED: groff is needed to check the manual page (apt-get install groff-base)")
  return()
endif()
execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${MAN_PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff (status ${status}) on ${MAN_PAGE}:\n${warnings}")
endif()
# The page must also render to text with every section in it.
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou ${MAN_PAGE} OUTPUT_VARIABLE text)
foreach(section NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" FILES EXAMPLES)
  string(FIND "${text}" "\n${section}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page has no ${section} section")
  endif()
endforeach()
