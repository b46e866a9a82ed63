# Builds the RPM of BUILD_DIR into WORK_DIR and checks its name, its files,
# its metadata and its requirements.
if(NOT RPMBUILD OR NOT RPM)
  message("SKIPPED: rpmbuild and rpm are needed to make an RPM (apt-get install rpm)")
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/make_package.cmake)
make_package(RPM "bookcheck-${VERSION}-1.*.rpm")

function(query option)
  execute_process(COMMAND ${RPM} -q ${option} -p ${package} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "rpm -q ${option} -p ${package}: status ${status}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# It owns its program and its manual page, and nothing of the system's.
query(-l)
set(files "/usr/bin/bookcheck\n/usr/share/man/man1/bookcheck.1.gz\n")
if(NOT out STREQUAL files)
  message(FATAL_ERROR "the RPM holds:\n${out}expected:\n${files}")
endif()

query(-i)
foreach(line "Name        : bookcheck" "Version     : ${VERSION}" "Release     : 1"
             "License     : ${LICENSE}" "Group       : Applications/File"
             "Summary     : check that every slot of a book's index leads to a whole record"
             "bookcheck loads the index at the start of book.bin")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "rpm -qip has no '${line}':\n${out}")
  endif()
endforeach()
string(FIND "${out}" "CPack" stock)
if(NOT stock EQUAL -1)
  message(FATAL_ERROR "CPack's stock text in the RPM:\n${out}")
endif()

# It needs no library: the program is static, so the RPM installs on RHEL 8
# and 9, Fedora and openSUSE Leap alike.
query(-R)
include(${CMAKE_CURRENT_LIST_DIR}/glibc_check.cmake)
require_old_glibc("${out}" "the RPM")
if(out MATCHES "\\.so")
  message(FATAL_ERROR "the RPM requires a shared library:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
