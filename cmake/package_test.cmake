# Builds the Debian package of BUILD_DIR into WORK_DIR and checks its control
# fields and its files, and that the program in it runs.
if(NOT DPKG_DEB)
  message("SKIPPED: dpkg-deb is needed to make a Debian package (apt-get install dpkg-dev)")
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/make_package.cmake)
make_package(DEB "bookcheck_${VERSION}_*.deb")

function(field name expected)
  execute_process(COMMAND ${DPKG_DEB} --field ${package} ${name} OUTPUT_VARIABLE value
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT value MATCHES "${expected}")
    message(FATAL_ERROR "field ${name} is '${value}', expected to match '${expected}'")
  endif()
endfunction()
field(Package "^bookcheck$")
field(Version "^${VERSION}$")
string(REGEX REPLACE "([][+.*()^$])" "\\\\\\1" maintainer "${MAINTAINER}")
field(Maintainer "^${maintainer}$")
field(Description "^check that every slot of a book's index leads to a whole record\n .+")
# No C library newer than the oldest maintained distribution's: the
# program is static, so nothing at all.
include(${CMAKE_CURRENT_LIST_DIR}/glibc_check.cmake)
execute_process(COMMAND ${DPKG_DEB} --field ${package} Depends OUTPUT_VARIABLE depends)
require_old_glibc("${depends}" "the Debian package")

execute_process(COMMAND ${DPKG_DEB} --contents ${package} OUTPUT_VARIABLE contents)
foreach(path "./usr/bin/bookcheck" "./usr/share/man/man1/bookcheck.1.gz"
             "./usr/share/doc/bookcheck/changelog.gz" "./usr/share/doc/bookcheck/copyright"
             "./usr/share/lintian/overrides/bookcheck")
  string(FIND "${contents}" " ${path}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${path} is not in the package:\n${contents}")
  endif()
endforeach()

# The packaged program runs: in an empty folder it finds no book.
execute_process(COMMAND ${DPKG_DEB} --extract ${package} ${WORK_DIR}/root)
require_old_glibc_program(${WORK_DIR}/root/usr/bin/bookcheck ${OBJDUMP})
file(MAKE_DIRECTORY ${WORK_DIR}/empty)
execute_process(COMMAND ${WORK_DIR}/root/usr/bin/bookcheck WORKING_DIRECTORY ${WORK_DIR}/empty
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "Error, didn't load index.\nChecking indexes...\nBook is built correctly.\n")
if(NOT status EQUAL 2 OR NOT out STREQUAL expected OR NOT err STREQUAL "")
  message(FATAL_ERROR "packaged bookcheck: status ${status}\n${out}${err}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
