# Runs BOOKCHECK in BOOK_DIR as a user would at a console and shows its exit
# status, which is not an error here: the broken sample is meant to fail.
# Both streams go down one pipe so that their lines keep their order.
message("\n$ cd ${BOOK_DIR} && bookcheck")
execute_process(COMMAND sh -c "exec \"$0\" 2>&1" ${BOOKCHECK}
  WORKING_DIRECTORY ${BOOK_DIR} RESULT_VARIABLE status)
message("(exit status ${status})")
