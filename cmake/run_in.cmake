# Runs BOOKCHECK in BOOK_DIR as a user would and shows its exit status,
# which is not an error here: the broken sample is meant to fail.
message("\n$ cd ${BOOK_DIR} && bookcheck")
execute_process(COMMAND ${BOOKCHECK} WORKING_DIRECTORY ${BOOK_DIR} RESULT_VARIABLE status)
message("(exit status ${status})")
