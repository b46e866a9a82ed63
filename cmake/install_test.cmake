# Installs BUILD_DIR (configuration CONFIG) into a scratch prefix under
# WORK_DIR, checks that exactly
# the files INSTALLED ("|"-separated) were installed, and runs the installed
# PROGRAM on the broken sample book (see run_sample.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/run_sample.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
install_and_check(${BUILD_DIR} ${WORK_DIR}/prefix --config ${CONFIG})
file(REMOVE_RECURSE ${WORK_DIR})
