# Renders the manual page MAN_PAGE with GROFF to plain text in TEXT, with
# Windows line endings, for the Windows ZIP.
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${MAN_PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE text)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff failed on ${MAN_PAGE}: ${status}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
