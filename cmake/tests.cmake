# The tests: GoogleTest programs, discovered by CTest, and CMake scripts
# that check the installed files and the packages.
enable_testing()
# A cross build has no GoogleTest installed for its target, and one with
# another C++ library (clang's libc++) none built against it: those build
# it from its sources.
option(BOOKCHECK_GTEST_FROM_SOURCE "Build GoogleTest from its sources" ${CMAKE_CROSSCOMPILING})
if(BOOKCHECK_GTEST_FROM_SOURCE)
  set(BOOKCHECK_GTEST_SOURCE /usr/src/googletest
      CACHE PATH "GoogleTest sources to build for a cross build (Debian: googletest)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${BOOKCHECK_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL SYSTEM)
  # Its own code, not ours: our warnings are not its business.
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)
  # Tests are listed when they run, through the emulator, so that the build
  # itself needs no emulator.
  set(discovery "")
  if(CMAKE_CROSSCOMPILING)
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
else()
  find_package(GTest REQUIRED)
  set(discovery "")
endif()
include(GoogleTest)

# A cross build's tests run under an emulator (wine, qemu-user). Where it is
# missing the test programs are still built, and one test says why nothing
# else runs.
set(BOOKCHECK_CAN_RUN TRUE)
if(CMAKE_CROSSCOMPILING AND WIN32)
  find_program(BOOKCHECK_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(NOT BOOKCHECK_WINE)
    set(BOOKCHECK_CAN_RUN FALSE)
    set(missing "wine is not installed (apt-get install wine64)")
  endif()
elseif(CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator_program)
  find_program(BOOKCHECK_EMULATOR_PROGRAM ${emulator_program})
  if(NOT BOOKCHECK_EMULATOR_PROGRAM)
    set(BOOKCHECK_CAN_RUN FALSE)
    set(missing "${emulator_program} is not installed (apt-get install qemu-user)")
  endif()
endif()
# Labels say what a test needs of the machine: "fuse", "io_uring" or
# "landlock"; and every test of a cross build is labelled "wine" or "qemu",
# the emulator it runs under. `ctest -LE fuse` runs all but the tests that
# mount a FUSE file system.
set(emulator_label "")
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(emulator_label wine)
elseif(CMAKE_CROSSCOMPILING_EMULATOR)
  set(emulator_label qemu)
endif()
if(NOT BOOKCHECK_CAN_RUN)
  add_test(NAME TestsNeedAnEmulator COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: ${missing}")
  set_tests_properties(TestsNeedAnEmulator PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED: "
                       LABELS "${emulator_label}")
endif()

# Registers the GoogleTest cases of "target", each with a time-out of
# "timeout" seconds, where they can run; elsewhere the target is only built.
# The further arguments come in pairs, a label and a GoogleTest filter: the
# cases that the filter names get that label. The filter "*" names them all.
function(discover_tests target timeout)
  if(NOT BOOKCHECK_CAN_RUN)
    return()
  endif()
  # Each filter's cases are listed apart; a script that CTest reads after
  # the lists labels them (a list of labels cannot pass through discovery).
  set(pairs ${ARGN} "" "")
  set(labelled "")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script} "")
  while(pairs)
    list(POP_FRONT pairs label filter)
    if(label STREQUAL "")
      # The cases that no filter names.
      if(labelled STREQUAL ":*")
        break()
      elseif(labelled)
        string(SUBSTRING "${labelled}" 1 -1 named)
        set(filter "-${named}")
      else()
        set(filter "*")
      endif()
    else()
      string(APPEND labelled ":${filter}")
    endif()
    string(MAKE_C_IDENTIFIER "${target}_${label}_cases" cases)
    gtest_discover_tests(${target} ${discovery} DISCOVERY_TIMEOUT 120 TEST_FILTER ${filter}
                         TEST_LIST ${cases} PROPERTIES TIMEOUT ${timeout})
    set(labels ${label} ${emulator_label})
    if(labels)
      file(APPEND ${script} "if(${cases})\n"
                            "  set_tests_properties(\${${cases}} PROPERTIES LABELS \"${labels}\")\n"
                            "endif()\n")
    endif()
  endwhile()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Test helpers: scratch folders and a process runner for each platform.
add_library(bookcheck_testing STATIC
  testing/scratch_dir.cc
  testing/process_${BOOKCHECK_PLATFORM}.cc)
target_link_libraries(bookcheck_testing PUBLIC bookcheck_books)
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  # Run under qemu-user, the tests start bookcheck through it too: the
  # emulator does not follow an exec.
  string(REPLACE ";" "|" words "${CMAKE_CROSSCOMPILING_EMULATOR}")
  target_compile_definitions(bookcheck_testing PRIVATE BOOKCHECK_EMULATOR="${words}")
endif()

# The cases that read through io_uring, by name: the reads in flight of
# Linux.
set(io_uring "")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(io_uring io_uring "*/inflight:*InFlight*:*.AQueueRefusedPartWayLeavesNothingUnread")
endif()

# A model of a run, from the rules of README.md and doc/design.md, and the
# books with bad byte ranges that both the FUSE and the in-process tests
# check.
add_library(bookcheck_model STATIC testing/model.cc testing/read_error_cases.cc)
target_link_libraries(bookcheck_model PUBLIC bookcheck_books)

if(CMAKE_CROSSCOMPILING AND WIN32)
  # The tests run under wine, which sees the build machine's / as Z:.
  set(program Z:$<TARGET_FILE:bookcheck>)
else()
  set(program $<TARGET_FILE:bookcheck>)
endif()

add_executable(bookcheck_tests
  book/book_file_test.cc
  book/look_ahead_test.cc
  book/read_plan_test.cc
  book/segments_test.cc
  check/report_test.cc
  check/run_test.cc)
target_link_libraries(bookcheck_tests PRIVATE bookcheck_testing GTest::gtest_main)
target_compile_definitions(bookcheck_tests PRIVATE BOOKCHECK_BINARY="${program}")
add_dependencies(bookcheck_tests bookcheck)
discover_tests(bookcheck_tests 300 ${io_uring})

# The tests on a file system that fails on purpose need FUSE (Linux,
# libfuse3); they skip themselves where /dev/fuse is missing.
if(PKG_CONFIG_FOUND AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
endif()
if(FUSE3_FOUND)
  add_executable(read_error_tests check/read_error_test.cc testing/faulty_fs.cc
                                  testing/fuse_book.cc)
  target_link_libraries(read_error_tests PRIVATE bookcheck_model bookcheck_testing
                        PkgConfig::FUSE3 GTest::gtest_main)
  set(no_uring "")
  if(TARGET no_uring)
    set(no_uring $<TARGET_FILE:no_uring>)
    add_dependencies(read_error_tests no_uring)
  endif()
  target_compile_definitions(read_error_tests PRIVATE BOOKCHECK_BINARY="${program}"
                             NO_URING_BINARY="${no_uring}")
  add_dependencies(read_error_tests bookcheck)
  discover_tests(read_error_tests 300 fuse "*")
  # The slow store that bench/run.sh times books on.
  add_executable(slow_fs bench/slow_fs.cc testing/fuse_book.cc)
  find_package(Threads REQUIRED)
  target_include_directories(slow_fs PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(slow_fs PRIVATE PkgConfig::FUSE3 Threads::Threads)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(WARNING "libfuse3 not found (apt-get install libfuse3-dev fuse3): "
                  "the tests on a failing file system are not built")
endif()

# Confinement, in child processes made for it (Linux: fork and Landlock).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(confine_tests check/confine_test.cc)
  target_link_libraries(confine_tests PRIVATE bookcheck_testing GTest::gtest_main)
  discover_tests(confine_tests 120 landlock "ConfineTest.Confined*")
endif()

# Every I/O call made to fail in turn, in-process: the fault layer puts its
# own functions into the program's table of system calls.
add_library(bookcheck_faults STATIC testing/fault_io.cc
            testing/fault_io_${BOOKCHECK_PLATFORM}.cc)
target_link_libraries(bookcheck_faults PUBLIC bookcheck_lib)
if(LIBURING_FOUND)
  target_include_directories(bookcheck_faults PRIVATE ${LIBURING_INCLUDE_DIRS})
endif()
add_executable(fault_tests check/run_fault_test.cc book/read_stream_test.cc
               book/reader_threads_test.cc check/read_error_inprocess_test.cc
               testing/model_test.cc)
target_link_libraries(fault_tests PRIVATE bookcheck_faults bookcheck_model bookcheck_testing
                      GTest::gtest_main)
if(WIN32)
  # Confinement refused, in-process: under wine only the check's output can
  # be shown.
  target_sources(fault_tests PRIVATE check/confine_windows_test.cc)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The walk checked for leaks, where LeakSanitizer is linked in.
  target_sources(fault_tests PRIVATE check/run_leak_test.cc)
endif()
discover_tests(fault_tests 600 ${io_uring})

# Writes to the standard streams, under the same fault layer.
add_executable(output_tests check/output_test.cc)
if(WIN32)
  # A PIPE_NOWAIT pipe, which only Windows has.
  target_sources(output_tests PRIVATE check/output_windows_test.cc)
endif()
target_link_libraries(output_tests PRIVATE bookcheck_faults GTest::gtest_main)
discover_tests(output_tests 120)

# The CMake scripts below print "SKIPPED: why" when the machine lacks what
# they need; CTest counts that as a skip.
if(NOT BOOKCHECK_CAN_RUN)
  return()
endif()
function(script_test name script)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${ARGN}
           -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/${script})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "SKIPPED: "
                       LABELS "${emulator_label}")
endfunction()

script_test(ManPageRendersWithoutWarnings man_page_test.cmake
            -DGROFF=${GROFF} -DMAN_PAGE=${CMAKE_CURRENT_BINARY_DIR}/bookcheck.1)

# Runs the installed (or packaged) program on a sample book, through the
# emulator when cross-built.
string(REPLACE ";" "|" emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(run_args -DEMULATOR=${emulator} -DSAMPLEBOOK=$<TARGET_FILE:samplebook>
             -DLINE_END=$<IF:$<BOOL:${WIN32}>,CRLF,LF> -DBUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}
             -DVERSION=${PROJECT_VERSION} -DCONFIG=$<CONFIG>)
if(WIN32)
  set(installed "README.md|bookcheck.exe")
  if(GROFF)
    set(installed "${installed}|bookcheck.txt")
  endif()
  set(installed_program bookcheck.exe)
else()
  set(gz "")
  if(GZIP)
    set(gz .gz)
  endif()
  set(docs ${CMAKE_INSTALL_DOCDIR})
  set(installed "bin/bookcheck|${docs}/changelog${gz}|${docs}/copyright|share/man/man1/bookcheck.1${gz}")
  set(installed_program bin/bookcheck)
endif()
script_test(SampleBookPrintsItsUsageOnBadArguments samplebook_usage_test.cmake ${run_args}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/samplebook-usage-test)
script_test(InstalledBookcheckRuns install_test.cmake ${run_args}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
            -DINSTALLED=${installed} -DPROGRAM=${installed_program})

# The tests that build the project again do so at the build's own
# parallelism: CMAKE_BUILD_PARALLEL_LEVEL where it is set, else one job for
# each processor.
set(build_jobs "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
if(NOT build_jobs MATCHES "^[1-9][0-9]*$")
  cmake_host_system_information(RESULT build_jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(rebuild_args -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DCOMPILER=${CMAKE_CXX_COMPILER}
                 "-DC_COMPILER=${CMAKE_C_COMPILER}" "-DFLAGS=${CMAKE_CXX_FLAGS}"
                 "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}" -DJOBS=${build_jobs})

if(WIN32)
  # It also builds the program twice and compares the programs and their ZIPs.
  script_test(WindowsZipHoldsProgramReadmeAndManual zip_test.cmake ${run_args}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/zip-test ${rebuild_args}
              -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE})
  set_tests_properties(WindowsZipHoldsProgramReadmeAndManual PROPERTIES TIMEOUT 900
                       RUN_SERIAL TRUE)
elseif(NOT CMAKE_CROSSCOMPILING AND NOT BOOKCHECK_SANITIZED)
  # Packages are made, and tried, on the machine they are for, from a
  # release build.
  find_program(DPKG_DEB dpkg-deb)
  find_program(LINTIAN lintian)
  find_program(RPMBUILD rpmbuild)
  find_program(RPM rpm)
  script_test(DebianPackageHoldsProgramAndManual package_test.cmake ${run_args}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/package-test -DDPKG_DEB=${DPKG_DEB}
              -DMAINTAINER=${BOOKCHECK_MAINTAINER} -DOBJDUMP=${CMAKE_OBJDUMP})
  script_test(DebianPackageIsLintianClean lintian_test.cmake ${run_args}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/lintian-test -DDPKG_DEB=${DPKG_DEB}
              -DLINTIAN=${LINTIAN})
  script_test(RpmPackageHoldsProgramAndManual rpm_test.cmake ${run_args}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/rpm-test -DRPMBUILD=${RPMBUILD} -DRPM=${RPM}
              -DLICENSE=${BOOKCHECK_LICENSE})
  script_test(TwoBuildsMakeTheSamePackages reproducible_test.cmake
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/reproducible-test ${rebuild_args}
              -DDPKG_DEB=${DPKG_DEB} -DRPMBUILD=${RPMBUILD})
  set_tests_properties(TwoBuildsMakeTheSamePackages PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
  # The README's way: the demo workflow, then an install.
  script_test(DemoBuildThenInstallWorks demo_install_test.cmake ${run_args}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/demo-install-test ${rebuild_args}
              -DGTEST_FROM_SOURCE=${BOOKCHECK_GTEST_FROM_SOURCE} -DINSTALLED=${installed}
              -DPROGRAM=${installed_program})
  set_tests_properties(DemoBuildThenInstallWorks PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
endif()

# The static tarball: its program needs no recent glibc, and on the machine
# it is for it runs in an empty root. A cross build's is checked, not run.
if(BOOKCHECK_STATIC AND NOT BOOKCHECK_SANITIZED)
  set(run TRUE)
  if(CMAKE_CROSSCOMPILING)
    set(run FALSE)
  endif()
  script_test(StaticTarballNeedsNoRecentGlibcAndRunsInAnEmptyRoot tarball_test.cmake ${run_args}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/tarball-test
              -DTARBALL=${CMAKE_CURRENT_BINARY_DIR}/${BOOKCHECK_TARBALL}.tar.gz
              -DNAME=${BOOKCHECK_TARBALL} -DBOOKCHECK=$<TARGET_FILE:bookcheck>
              -DOBJDUMP=${CMAKE_OBJDUMP} -DRUN=${run})
endif()
