# Read by cpack for each package it makes: an RPM holds only the program and
# its manual page, as the system owns /usr/share/doc's conventions there;
# a Debian package also holds its changelog and copyright file.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_BOOKCHECK_BUILD_DIR};bookcheck;bookcheck;/")
endif()
