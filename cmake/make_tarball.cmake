# Makes NAME.tar.gz in the current folder from the files FILES ("|" between),
# stripping the program PROGRAM with STRIP: one folder NAME holding them,
# entries in name order, owned by root, every time stamp from the commit
# (source_date_epoch.cmake), and no time or name in the gzip header.
include(${CMAKE_CURRENT_LIST_DIR}/source_date_epoch.cmake)
bookcheck_source_date_epoch(${SOURCE_DIR})
file(REMOVE_RECURSE ${NAME})
file(MAKE_DIRECTORY ${NAME})
execute_process(COMMAND ${STRIP} -o ${NAME}/bookcheck ${PROGRAM} COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "|" ";" files "${FILES}")
file(COPY ${files} DESTINATION ${NAME})
file(GLOB entries RELATIVE ${CMAKE_CURRENT_BINARY_DIR} ${NAME}/*)
list(SORT entries)
foreach(entry ${NAME} ${entries})
  if(IS_DIRECTORY ${entry})
    file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  elseif(entry MATCHES "/bookcheck$")
    file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
find_program(TAR tar)
find_program(GZIP gzip)
execute_process(COMMAND ${TAR} --format=gnu --owner=0 --group=0 --numeric-owner
                        --mtime=@${SOURCE_DATE_EPOCH} --no-recursion -cf ${NAME}.tar ${NAME}
                        ${entries}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${GZIP} -9nf ${NAME}.tar COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${NAME})
