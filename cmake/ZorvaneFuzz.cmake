# Fuzz targets: every src/**/NAME_fuzz.cpp becomes the program NAME_fuzz, in one of two builds.
#   - The sanitizer build (-DZORVANE_SANITIZE=ON -DZORVANE_FUZZ_TARGETS=ON; scripts/test builds it
#     and runs each target for a bounded number of inputs) links every target against that build's
#     whole product library: it checks that each target builds, runs and finds nothing at once.
#   - The fuzz build by hand (-DZORVANE_FUZZ=ON, CMAKE_CXX_COMPILER=clang++; scripts/test only
#     configures it) compiles each listed product source once and links each target with only
#     the sources its own header names, so that a target whose list misses a source it calls
#     fails to link there. It is optimised, with the comparison hooks that guide a long search.
# The header lines of a target:
#   // Fuzz sources: json.cpp text.cpp linux/clocks.cpp          (line may repeat)
#   // Fuzz options: -max_len=70000                             (optional, for every ctest run)
#   // Fuzz runs: 1/10                                          (optional, see below)
# A source is named by its file name, or by as much of its path as makes it unique under src/,
# so that moving a file between folders does not break a target. A target's sources are an
# archive, so a listed source may call things the target never reaches. Each program is a ctest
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

  # Each listed product source compiled once, as an object library of its own; each target's own
  # list of them is its archive (below).
  set(product_sources)
  foreach(f IN LISTS fuzzers)
    # Its header lines are read here, so an edit of the file configures again: otherwise a target
    # keeps the sources of its old lines until the next configure.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} lines REGEX "^// Fuzz sources:")
    set(own)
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
        list(APPEND own ${found})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES own)
    get_filename_component(name ${f} NAME_WE)
    set(own_sources_${name} ${own})
    list(APPEND product_sources ${own})
  endforeach()
  list(REMOVE_DUPLICATES product_sources)

  # The precompiled headers every product object and target takes, made once.
  add_library(zorvane_fuzz_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/core_anchor.cpp)
  zorvane_pch(zorvane_fuzz_pch product)
  set(product_flags ${flags} -fsanitize=fuzzer-no-link,address,undefined)
  foreach(target zorvane_fuzz_pch)
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${product_flags})
    target_link_libraries(${target} PUBLIC Boost::headers)
  endforeach()
  foreach(source IN LISTS product_sources)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR}/src ${source})
    string(MAKE_C_IDENTIFIER "fuzz_src_${relative}" object)
    set(object_of_${source} ${object})
    add_library(${object} OBJECT ${source})
    set_target_properties(${object} PROPERTIES UNITY_BUILD OFF)
    target_include_directories(${object} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${object} PRIVATE ${product_flags})
    target_link_libraries(${object} PRIVATE OpenSSL::SSL Boost::headers PkgConfig::IDN2 PkgConfig::PNG)
    if(ZORVANE_PCH)
      target_precompile_headers(${object} REUSE_FROM zorvane_fuzz_pch)
    endif()
  endforeach()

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
    # Only the target's own sources: one it calls but does not list is missing at the link.
    set(objects)
    foreach(source IN LISTS own_sources_${name})
      list(APPEND objects $<TARGET_OBJECTS:${object_of_${source}}>)
    endforeach()
    add_library(${name}_sources STATIC ${objects} ${CMAKE_SOURCE_DIR}/cmake/core_anchor.cpp)
    target_compile_options(${name}_sources PRIVATE ${product_flags})
    target_include_directories(${name}_sources PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name}_sources PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads
      Boost::headers PkgConfig::IDN2 PkgConfig::PNG)
    target_link_libraries(${name} PRIVATE ${name}_sources)
    if(ZORVANE_PCH)
      target_precompile_headers(${name} REUSE_FROM zorvane_fuzz_pch)
    endif()
    zorvane_fuzz_entry(${name} ${f})
  endforeach()
endfunction()
