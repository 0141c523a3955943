# The fuzz build: clang with libFuzzer, AddressSanitizer and UBSan, configured on its own
# (-DZORVANE_FUZZ=ON, CMAKE_CXX_COMPILER=clang++; scripts/test does it). Every src/**/NAME_fuzz.cpp
# becomes the program NAME_fuzz, linked with only the product sources its header names:
#   // Fuzz sources: json.cpp text.cpp linux/clocks.cpp          (line may repeat)
#   // Fuzz options: -max_len=70000                             (optional, for every ctest run)
#   // Fuzz runs: 1/10                                          (optional, see below)
# A source is named by its file name, or by as much of its path as makes it unique under src/,
# so that moving a file between folders does not break a target. Sections are collected at link
# time, so a listed source may call things the target never reaches. Each program is a ctest
# entry (label "fuzz") that runs it over its seed corpus, the folder NAME_fuzz_corpus beside it,
# for ZORVANE_FUZZ_RUNS inputs (cmake/fuzz-run), or for the share of them its "Fuzz runs:" line
# gives where each input is slow (a connection or a session's threads). An options line holds no
# -runs, which would also bound a longer run through ctest (a larger ZORVANE_FUZZ_RUNS, or -1 for
# none) to the count meant for the short one.
# Longer runs are by hand (new inputs go to the first folder, so the committed corpus stays as it
# is):
#   build/fuzz/bin/json_fuzz -max_total_time=300 NEW_DIR src/foundation/text/json_fuzz_corpus

set(ZORVANE_FUZZ_RUNS 10000 CACHE STRING "Inputs each fuzz target runs in ctest, after its seeds")
# -O1 makes the targets run faster by hand; scripts/test, whose runs are bounded by count, builds
# at -O0, which halves the time of the one Boost.Beast source.
set(ZORVANE_FUZZ_OPTIMIZE -O1 CACHE STRING "Optimisation level of the fuzz build")
# A crash's stack needs only line tables (-g1, which scripts/test takes); a debugger by hand
# wants the variables too.
set(ZORVANE_FUZZ_DEBUG -g CACHE STRING "Debug information of the fuzz build")

# The ctest entry of the fuzz target NAME built from F (label "fuzz"): over its seed corpus, the
# folder NAME_corpus beside F, then for ZORVANE_FUZZ_RUNS inputs or the share of them F's
# "// Fuzz runs:" line gives, with the options of its "// Fuzz options:" line.
function(zorvane_fuzz_entry name f)
  get_filename_component(dir ${f} DIRECTORY)
  file(STRINGS ${f} options_line REGEX "^// Fuzz options:")
  string(REGEX REPLACE "^// Fuzz options:[ ]*" "" options "${options_line}")
  separate_arguments(options UNIX_COMMAND "${options}")
  if(options MATCHES "(^|;)-runs=")
    message(FATAL_ERROR "${f}: a count of runs goes in a \"// Fuzz runs: A/B\" line, not in its options")
  endif()
  set(runs ${ZORVANE_FUZZ_RUNS})
  file(STRINGS ${f} runs_line REGEX "^// Fuzz runs:")
  if(runs_line)
    if(NOT runs_line MATCHES "^// Fuzz runs: ([1-9][0-9]*)/([1-9][0-9]*)$")
      message(FATAL_ERROR "${f}: \"// Fuzz runs:\" takes a share of ZORVANE_FUZZ_RUNS, as in 1/10")
    endif()
    if(runs GREATER 0)
      # Rounded up: never none after the seeds.
      math(EXPR runs "(${runs} * ${CMAKE_MATCH_1} + ${CMAKE_MATCH_2} - 1) / ${CMAKE_MATCH_2}")
    endif()
  endif()
  set(corpus ${dir}/${name}_corpus)
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "${f} has no seed corpus at ${corpus}")
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/cmake/fuzz-run $<TARGET_FILE:${name}> ${corpus}
    ${runs} ${CMAKE_BINARY_DIR}/artifacts ${options})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# The same targets in the sanitizer build (-DZORVANE_SANITIZE=ON -DZORVANE_FUZZ_TARGETS=ON, clang),
# for the bounded runs of scripts/test: linked against that build's own product library, whose
# objects then carry libFuzzer's edge counters, instead of compiling the product a further time.
# The fuzz build above stays for runs by hand: optimised, with the comparison hooks that guide a
# long search, and each target linked with only the sources its header names.
function(zorvane_fuzz_targets_of_build)
  file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*_fuzz.cpp)
  zorvane_platform_filter(fuzzers ${fuzzers})
  # The test helpers some targets name, without GoogleTest's main: libFuzzer brings its own.
  add_library(zorvane_fuzz_testing STATIC $<TARGET_OBJECTS:zorvane_testing>)
  target_link_libraries(zorvane_fuzz_testing PUBLIC zorvane_core_shared zorvane_build_dirs GTest::gtest GTest::gmock)
  foreach(f IN LISTS fuzzers)
    get_filename_component(name ${f} NAME_WE)
    add_executable(${name} ${f})
    # Position-independent as the product library's objects are (-fPIC, not an executable's
    # -fPIE), so that the target takes its precompiled header.
    target_compile_options(${name} PRIVATE -fPIC)
    zorvane_warnings(${name})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE zorvane_fuzz_testing zorvane_core_shared)
    if(ZORVANE_PCH)
      target_precompile_headers(${name} REUSE_FROM zorvane_core)
    endif()
    zorvane_fuzz_entry(${name} ${f})
  endforeach()
endfunction()

function(zorvane_fuzz_build)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz build needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  find_package(OpenSSL REQUIRED)
  find_package(Threads REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

  file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*_fuzz.cpp)
  zorvane_platform_filter(fuzzers ${fuzzers})
  # AddressSanitizer describes each global in a section of its own, so that --gc-sections drops the
  # globals nothing kept refers to (by default on ELF, every global of a linked object stays, and
  # with the vtables their functions): the same checks, programs a third smaller, links faster.
  set(flags -fno-sanitize-recover=undefined ${ZORVANE_FUZZ_DEBUG} ${ZORVANE_FUZZ_OPTIMIZE} -ffunction-sections -fdata-sections
    -fsanitize-address-globals-dead-stripping)

  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
  zorvane_platform_filter(all_sources ${all_sources})

  # Every listed product source once, in one library the targets share.
  set(product_sources)
  foreach(f IN LISTS fuzzers)
    # Its header lines are read here, so an edit of the file configures again: otherwise the
    # library keeps the sources of the old lines, and a target whose lines miss a source still
    # links until the next configure.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} lines REGEX "^// Fuzz sources:")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^// Fuzz sources:[ ]*" "" line "${line}")
      separate_arguments(names UNIX_COMMAND "${line}")
      foreach(name IN LISTS names)
        string(REPLACE "." "\\." pattern "/${name}")
        set(found ${all_sources})
        list(FILTER found INCLUDE REGEX "${pattern}$")
        list(LENGTH found count)
        if(NOT count EQUAL 1)
          message(FATAL_ERROR "${f} names ${name}, which matches ${count} sources under src/: ${found}")
        endif()
        list(APPEND product_sources ${found})
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES product_sources)
  add_library(zorvane_fuzz_product STATIC ${product_sources} ${CMAKE_SOURCE_DIR}/cmake/core_anchor.cpp)
  # Grouped and with the product library's precompiled headers, as in the other builds.
  zorvane_unity_groups(zorvane_fuzz_product ${product_sources})
  # Except a source that includes Boost: a program that needs one file of a group links the whole
  # object, whose static initializers keep Boost.Asio's parts, so the Beast channel source in a
  # group went into every program (95 MB each). Alone, only the target that reaches it links it.
  foreach(source IN LISTS product_sources)
    file(STRINGS ${source} boost_includes REGEX "^#include <boost/" LIMIT_COUNT 1)
    if(boost_includes)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  zorvane_pch(zorvane_fuzz_product product)
  target_include_directories(zorvane_fuzz_product PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(zorvane_fuzz_product PRIVATE ${flags} -fsanitize=fuzzer-no-link,address,undefined)
  target_link_libraries(zorvane_fuzz_product PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads
    Boost::headers PkgConfig::IDN2 PkgConfig::PNG)

  foreach(f IN LISTS fuzzers)
    get_filename_component(name ${f} NAME_WE)
    get_filename_component(dir ${f} DIRECTORY)
    add_executable(${name} ${f})
    # Compiled as the library is (-fsanitize=fuzzer compiles to the same code), so that it takes
    # the library's precompiled headers; libFuzzer's main comes in at the link.
    target_compile_options(${name} PRIVATE ${flags} -fsanitize=fuzzer-no-link,address,undefined -Wall -Wextra -Werror)
    # lld collects the sanitizer coverage sections with the functions they describe (GNU ld keeps
    # them all, and with them every call of a listed source).
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fuse-ld=lld -Wl,--gc-sections)
    target_link_libraries(${name} PRIVATE zorvane_fuzz_product)
    if(ZORVANE_PCH)
      target_precompile_headers(${name} REUSE_FROM zorvane_fuzz_product)
    endif()
    zorvane_fuzz_entry(${name} ${f})
  endforeach()
endfunction()
