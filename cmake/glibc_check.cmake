# The oldest C library that bookcheck's packages are for: glibc 2.28 (RHEL 8
# and its rebuilds; every other maintained distribution has a newer one).
set(BOOKCHECK_GLIBC_FLOOR 2.28)

# Fails when "text" (a package's requirements, or a program's dynamic
# symbols) names a glibc newer than the floor: a versioned symbol
# GLIBC_x.y, or a dependency libc6 (>= x.y).
function(require_old_glibc text what)
  string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?|libc6 \\(>= [0-9.]+" found "${text}")
  foreach(name ${found})
    string(REGEX REPLACE "^(GLIBC_|libc6 \\(>= )" "" version "${name}")
    if(version VERSION_GREATER BOOKCHECK_GLIBC_FLOOR)
      message(FATAL_ERROR "${what} needs ${name}, newer than glibc ${BOOKCHECK_GLIBC_FLOOR}:\n${text}")
    endif()
  endforeach()
endfunction()

# Fails when the program at "path" needs a glibc newer than the floor, or a
# shared library other than the C library's own.
function(require_old_glibc_program path objdump)
  execute_process(COMMAND ${objdump} -p ${path} OUTPUT_VARIABLE headers ERROR_VARIABLE err
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${objdump} -p ${path}: ${err}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
  foreach(line ${needed})
    if(NOT line MATCHES "NEEDED +(libc\\.so\\.6|ld-linux[^ ]*|libm\\.so\\.6)$")
      message(FATAL_ERROR "${path} needs a shared library: ${line}")
    endif()
  endforeach()
  require_old_glibc("${headers}" "${path}")
endfunction()
