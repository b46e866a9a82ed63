# Read by cpack for each package it makes: an RPM holds only the program and
# its manual page, as the system owns /usr/share/doc's conventions there;
# a Debian package also holds its changelog, copyright file and lintian
# overrides.
set(dir "${CPACK_BOOKCHECK_BUILD_DIR}")
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${dir};bookcheck;bookcheck;/")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${dir};bookcheck;ALL;/;${dir};bookcheck;debian;/")
endif()

# Every time stamp in a package comes from the commit (cpack's archives and
# rpmbuild both read SOURCE_DATE_EPOCH), so that two builds of one commit
# give the same bytes.
include(${CPACK_BOOKCHECK_SOURCE_DIR}/cmake/source_date_epoch.cmake)
bookcheck_source_date_epoch(${CPACK_BOOKCHECK_SOURCE_DIR})
set(ENV{SOURCE_DATE_EPOCH} ${SOURCE_DATE_EPOCH})
