# The fuzzer (check/run_fuzzer.cc): libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer, built with clang (`cmake --workflow --preset
# fuzz`). Everything in the build is instrumented for coverage, but for the
# few places below.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "BOOKCHECK_FUZZ needs clang (libFuzzer): configure with --preset fuzz")
endif()
add_executable(run_fuzzer check/run_fuzzer.cc testing/fault_io.cc
               testing/fault_io_${BOOKCHECK_PLATFORM}.cc testing/model.cc
               testing/scratch_dir.cc testing/process_${BOOKCHECK_PLATFORM}.cc)
target_link_libraries(run_fuzzer PRIVATE bookcheck_books)
if(LIBURING_FOUND)
  target_include_directories(run_fuzzer PRIVATE ${LIBURING_INCLUDE_DIRS})
endif()
target_link_options(run_fuzzer PRIVATE -fsanitize=fuzzer)

# Each run walks the index's 65,536 slots several times (decoding them,
# planning their reads, probing them), and instrumented in full those walks
# took most of the fuzzer's time. So the reader and the run keep their edge
# coverage but trace no comparisons, which only feed libFuzzer's dictionary
# (the fuzzer's own decoding still traces its own); the functions that do
# little but walk the slots (decodeSlot, loadIndex, runCheck) report no
# coverage, and, touching no memory but the index itself and their locals,
# are not sanitized either: all they call still is. The planner's walks
# (planPieces, planReads) keep their coverage: their branches are the
# shapes of plan that the fuzzer is to reach.
# The model, the oracle, is neither covered nor sanitized: its branches are
# not the program's, and its own tests run sanitized in the sanitize preset.
# On a 2-core machine the fuzzer ran some 75 inputs a second instrumented
# in full, with the literal way as its oracle and every way on each input;
# so, with the model as its oracle and two ways an input, some 450 (130 to
# 150 on another, where page faults and disk discards cost more, until the
# fuzzer kept its index between inputs and wrote its book in place). With
# books of up to 8 MiB stored or 2 GiB sparse, hundreds of records each and
# books cut mid-check, some 100 to 130.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fuzz-walks.txt
     "fun:*decodeSlot*\nfun:*loadIndex*\nfun:*runCheck*\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fuzz-walks-unsanitized.txt
     "fun:*decodeSlot*\nfun:*loadIndex*\nfun:*runCheck*\n")
target_compile_options(bookcheck_lib PRIVATE -fno-sanitize-coverage=trace-cmp
  -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_BINARY_DIR}/fuzz-walks.txt
  -fsanitize-ignorelist=${CMAKE_CURRENT_BINARY_DIR}/fuzz-walks-unsanitized.txt)
set_source_files_properties(testing/model.cc PROPERTIES COMPILE_OPTIONS
  "-fno-sanitize=fuzzer-no-link;-fno-sanitize=address,undefined")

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
