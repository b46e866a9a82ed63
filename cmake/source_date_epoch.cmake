# Sets SOURCE_DATE_EPOCH, the time stamp that every file in a package or
# archive carries: the environment's SOURCE_DATE_EPOCH when set, else the
# time of the commit checked out in SOURCE_DIR, else the date of the newest
# release in CHANGELOG.md. Two builds of the same commit, wherever and
# whenever they run, thus give the same bytes.
function(bookcheck_source_date_epoch source_dir)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH} PARENT_SCOPE)
    return()
  endif()
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${source_dir} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND epoch MATCHES "^[0-9]+$")
      set(SOURCE_DATE_EPOCH ${epoch} PARENT_SCOPE)
      return()
    endif()
  endif()
  file(STRINGS ${source_dir}/CHANGELOG.md heading REGEX "^## [^ ]+ - [0-9-]+" LIMIT_COUNT 1)
  string(REGEX REPLACE "^## [^ ]+ - ([0-9-]+).*" "\\1T00:00:00Z" date "${heading}")
  # CMake has no date parser: count the days since 1970 by hand.
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)" _ "${date}")
  set(y ${CMAKE_MATCH_1})
  math(EXPR m "${CMAKE_MATCH_2}")
  math(EXPR d "${CMAKE_MATCH_3}")
  if(m LESS 3)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 12")
  endif()
  math(EXPR days "365 * ${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + (153 * (${m} - 3) + 2) / 5 + ${d} - 719469")
  math(EXPR epoch "${days} * 86400")
  set(SOURCE_DATE_EPOCH ${epoch} PARENT_SCOPE)
endfunction()
