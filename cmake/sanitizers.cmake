# Instrumented builds, each in a build directory of its own:
#   -DTARNWICK_SANITIZE=ON  AddressSanitizer and UndefinedBehaviorSanitizer
#                           over everything (make sanitize)
#   -DTARNWICK_FUZZ=ON      clang only: the same plus libFuzzer's coverage
#                           instrumentation, and the targets under fuzz/
#                           (make fuzz)
option(TARNWICK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TARNWICK_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)

if(TARNWICK_SANITIZE OR TARNWICK_FUZZ)
  # Every finding ends the process with an error, UBSan's too: a report that
  # only prints would let a test pass.
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX>:-fsanitize=address,undefined;-fno-sanitize-recover=all;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARNWICK_SANITIZE)
  # UBSan's vptr check probes memory through a pipe: in a process without a
  # spare file descriptor (the fault tests make such ones) it reports every
  # virtual call as one on an object of the wrong type.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=vptr>")
endif()

if(TARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARNWICK_FUZZ needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  # clang 14 finds libstdc++ 12's <expected> and <source_location> empty;
  # the header fills them in for this build only.
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link;-include;${CMAKE_SOURCE_DIR}/fuzz/compat/clang14.h>"
    "$<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/fuzz/coverage-ignore.txt>")
endif()
