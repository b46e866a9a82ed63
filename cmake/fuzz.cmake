# The fuzzer (check/run_fuzzer.cc): libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer, built with clang (`cmake --workflow --preset
# fuzz`). Everything in the build is instrumented for coverage.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "BOOKCHECK_FUZZ needs clang (libFuzzer): configure with --preset fuzz")
endif()
add_executable(run_fuzzer check/run_fuzzer.cc testing/fault_io.cc
               testing/fault_io_${BOOKCHECK_PLATFORM}.cc testing/scratch_dir.cc
               testing/process_${BOOKCHECK_PLATFORM}.cc)
target_link_libraries(run_fuzzer PRIVATE bookcheck_books)
if(LIBURING_FOUND)
  target_include_directories(run_fuzzer PRIVATE ${LIBURING_INCLUDE_DIRS})
endif()
target_link_options(run_fuzzer PRIVATE -fsanitize=fuzzer)

# CI runs it for a fixed time on a copy of the seed corpus; any finding
# fails the test.
set(BOOKCHECK_FUZZ_SECONDS 60 CACHE STRING "How long the fuzz test runs")
enable_testing()
add_test(NAME FuzzerFindsNothing
         COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:run_fuzzer>
                 -DCORPUS=${CMAKE_CURRENT_SOURCE_DIR}/check/run_fuzzer_corpus
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/fuzz-run -DSECONDS=${BOOKCHECK_FUZZ_SECONDS}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/fuzz_test.cmake)
set_tests_properties(FuzzerFindsNothing PROPERTIES TIMEOUT 900)
