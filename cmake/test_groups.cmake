# The two groups scripts/test runs each lane's tests in.
#
# A test labelled "waits" spends its time waiting on simulated devices, their
# timers and other processes, and needs little CPU: scripts/test runs these
# several at a time per core (ctest -L '^waits$' -j 4*nproc). Every other
# test, and so every new test that is not marked, runs afterwards with one
# at a time per core (ctest -LE '^waits$' -j nproc): the CPU-bound ones
# (compilers, Wine, the stress test, fuzzing) and the timing-sensitive ones,
# which need their process to run within a packet time of an event, or time
# a program, and fail on a starved machine; these run alone (RUN_SERIAL).
#
# vorn_waiting_tests(TARGET target [LABELS label...] [EXCEPT regex...] [ALONE regex...])
#   After gtest_discover_tests(target ...): every test case of target gets the
#   labels given (the binary's own, which this replaces) and "waits", except
#   those whose names match one of the EXCEPT expressions (CPU-bound ones),
#   which keep the labels given only, and those that match one of the ALONE
#   expressions (timing-sensitive ones), which keep the labels given only and
#   run with no other test beside them (RUN_SERIAL).
# vorn_waiting_tests(TESTS test...)
#   Tests made with add_test: "waits" is added to their labels.
set(VORN_WAITS_LABEL waits)

function(vorn_waiting_tests)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET" "TESTS;LABELS;EXCEPT;ALONE")
  if(ARG_TESTS)
    set_property(TEST ${ARG_TESTS} APPEND PROPERTY LABELS ${VORN_WAITS_LABEL})
  endif()
  if(NOT ARG_TARGET)
    return()
  endif()
  # gtest_discover_tests lists the cases in <target>_TESTS when CTest reads
  # its include file; this file comes after it in the directory's list.
  set(waiting_labels ${ARG_LABELS} ${VORN_WAITS_LABEL})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_groups.cmake")
  file(WRITE "${script}"
    "foreach(vorn_test IN LISTS ${ARG_TARGET}_TESTS)\n"
    "  set(vorn_labels \"${waiting_labels}\")\n"
    "  set(vorn_alone FALSE)\n")
  foreach(pattern IN LISTS ARG_EXCEPT)
    file(APPEND "${script}"
      "  if(vorn_test MATCHES \"${pattern}\")\n"
      "    set(vorn_labels \"${ARG_LABELS}\")\n"
      "  endif()\n")
  endforeach()
  foreach(pattern IN LISTS ARG_ALONE)
    file(APPEND "${script}"
      "  if(vorn_test MATCHES \"${pattern}\")\n"
      "    set(vorn_labels \"${ARG_LABELS}\")\n"
      "    set(vorn_alone TRUE)\n"
      "  endif()\n")
  endforeach()
  file(APPEND "${script}"
    "  set_tests_properties(\"\${vorn_test}\" PROPERTIES LABELS \"\${vorn_labels}\" RUN_SERIAL \${vorn_alone})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# vorn_test_code_options()
#   The tests' own code, in the targets made after this call in the calling
#   directory and below, compiles with VORN_TEST_CODE_OPTIONS after the build
#   type's options (the later -O and -g win). The library, the tools and the
#   simulator that the tests run keep the build type's options; only the test
#   programs get lighter optimisation and line tables only, which halves their
#   compile time, the larger part of each lane's build, and still gives
#   backtraces with files and lines. Empty: the build type's own options.
#   In a Debug build (the AddressSanitizer lane) they are not added: -O0
#   compiles fastest there.
set(VORN_TEST_CODE_OPTIONS "-O1;-g1" CACHE STRING
  "Compile options of the test programs' own code in an optimised build (empty: the build type's)")

function(vorn_test_code_options)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(${VORN_TEST_CODE_OPTIONS})
  endif()
endfunction()
