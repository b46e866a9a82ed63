# Builds the Debian package of BUILD_DIR into WORK_DIR and runs lintian on
# it: no error and no warning may show. Informational tags may.
if(NOT DPKG_DEB OR NOT LINTIAN)
  message("SKIPPED: dpkg-deb and lintian are needed (apt-get install dpkg-dev lintian)")
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/make_package.cmake)
make_package(DEB "bookcheck_${VERSION}_*.deb")
execute_process(COMMAND ${LINTIAN} --info --display-info ${package}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" problems "${out}")
if(NOT status EQUAL 0 OR problems)
  message(FATAL_ERROR "lintian (status ${status}) on ${package}:\n${out}${err}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
