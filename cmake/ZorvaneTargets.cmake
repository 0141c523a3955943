# How the tree becomes targets. Sources are found by name so that a new file never needs a
# build-file edit:
#   src/**/NAME.cpp              -> zorvane_core (one static library)
#   src/**/win32/*, linux/*      -> only in the build of that platform
#   src/**/*_main.cpp            -> program entry points, wired below
#   src/**/*_testing.cpp         -> zorvane_testing (fakes and helpers shared by tests)
#   src/<top>/**/*_test.cpp      -> one test program per top-level folder: <top>_tests
#   src/<top>/**/*_e2e_test.cpp  -> <top>_e2e_tests, labelled e2e (several processes)
#   bench/*.cpp                  -> one benchmark program each
#   src/**/*_fuzz.cpp            -> only in the fuzz build (cmake/ZorvaneFuzz.cmake)
# Each program is one ctest entry: under Wine every start costs about a second.

function(zorvane_warnings target)
  # Not for the resource compiler, which takes no warning options.
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Werror>")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    # Optimising, GCC 12 takes inlined std::string copies for out-of-bounds accesses, and where
    # it does depends on inlining (the precompiled headers alone move it): reported, not fatal.
    # The sanitizer build checks every access for real.
    # Likewise its maybe-uninitialized, which it reports inside std::function and std::variant
    # copies of a fully built value (a test's table of callables, a Json member) at -O2.
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=stringop-overflow
      -Wno-error=maybe-uninitialized)
  endif()
endfunction()

function(zorvane_platform_filter out_var)
  set(kept)
  foreach(f IN LISTS ARGN)
    if(f MATCHES "/${ZORVANE_OTHER_PLATFORM}/")
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# x264 and Opus for the Windows build: scripts/setup cross-builds them from the vendor folder's
# tarballs into $ZORVANE_VENDOR_CACHE/<name>-<digest prefix>, with the digests this tree pins in
# cmake/vendor.sha256; a folder counts once its ".built" marker exists. Without them the build
# goes on and the backends report themselves unavailable.
macro(zorvane_find_windows_vendor)
  if(DEFINED ENV{ZORVANE_VENDOR_DIR} AND NOT "$ENV{ZORVANE_VENDOR_DIR}" STREQUAL "")
    set(vendor_dir "$ENV{ZORVANE_VENDOR_DIR}")
  else()
    get_filename_component(vendor_dir "${CMAKE_SOURCE_DIR}/../shared/vendor" ABSOLUTE)
  endif()
  if(DEFINED ENV{ZORVANE_VENDOR_CACHE} AND NOT "$ENV{ZORVANE_VENDOR_CACHE}" STREQUAL "")
    set(vendor_cache "$ENV{ZORVANE_VENDOR_CACHE}")
  else()
    set(vendor_cache "$ENV{HOME}/.cache/zorvane-vendor")
  endif()
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/vendor.sha256 pinned)
  set(vendor_missing)
  foreach(line IN LISTS pinned)
    if(NOT line MATCHES "^([0-9a-f]+)  ([a-z0-9]+)-(.+)\\.tar\\.gz$")
      continue()
    endif()
    string(SUBSTRING "${CMAKE_MATCH_1}" 0 16 short)
    set(lib "${CMAKE_MATCH_2}")
    set(prefix "${vendor_cache}/${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${short}")
    if(NOT EXISTS "${prefix}/.built" OR NOT EXISTS "${prefix}/lib/lib${lib}.a")
      list(APPEND vendor_missing ${lib})
      continue()
    endif()
    string(TOUPPER ${lib} upper)
    add_library(zorvane_vendor_${lib} STATIC IMPORTED)
    set_target_properties(zorvane_vendor_${lib} PROPERTIES IMPORTED_LOCATION "${prefix}/lib/lib${lib}.a")
    target_include_directories(zorvane_vendor_${lib} INTERFACE "${prefix}/include")
    # Opus's headers sit in include/opus, which Debian's pkg-config names as the folder.
    if(IS_DIRECTORY "${prefix}/include/${lib}")
      target_include_directories(zorvane_vendor_${lib} INTERFACE "${prefix}/include/${lib}")
    endif()
    set(ZORVANE_HAVE_${upper} ON)
  endforeach()
  if(vendor_missing)
    string(REPLACE ";" " and " missing_text "${vendor_missing}")
    if(IS_DIRECTORY "${vendor_dir}")
      message(NOTICE "Windows build without ${missing_text}: not built yet from ${vendor_dir}; "
        "run bash scripts/setup vendor. Their encoders report themselves unavailable.")
    else()
      message(NOTICE "Windows build without ${missing_text}: no vendor folder at ${vendor_dir} "
        "(ZORVANE_VENDOR_DIR). Their encoders report themselves unavailable.")
    endif()
  endif()
endmacro()

macro(zorvane_find_dependencies)
  set(ZORVANE_HAVE_X264 OFF)
  set(ZORVANE_HAVE_OPUS OFF)
  find_package(PkgConfig QUIET)
  if(WIN32)
    zorvane_find_windows_vendor()
  else()
    find_package(OpenSSL REQUIRED)
    find_package(Threads REQUIRED)
    find_package(Boost 1.81 REQUIRED)
    pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
    # The simulated desktop's PNG pictures.
    pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
    # The thumbnail helper's JPEG encoder (WIC on Windows).
    pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
    pkg_check_modules(X264 IMPORTED_TARGET x264)
    if(X264_FOUND)
      set(ZORVANE_HAVE_X264 ON)
    endif()
    pkg_check_modules(OPUS IMPORTED_TARGET opus)
    if(OPUS_FOUND)
      set(ZORVANE_HAVE_OPUS ON)
    endif()
  endif()
endmacro()

function(zorvane_link_platform target)
  if(WIN32)
    target_link_libraries(${target} PUBLIC
      bcrypt crypt32 ncrypt winhttp ws2_32 iphlpapi winspool wtsapi32 userenv advapi32 shell32 ole32
      oleaut32 uuid setupapi cfgmgr32 wintrust pdh dxgi d3d11 mfplat mfuuid mf strmiids powrprof
      secur32 netapi32 normaliz version msi mpr user32 gdi32 shlwapi rpcrt4 winmm windowscodecs oleacc
      gdiplus comctl32 uxtheme dwrite d2d1)
    if(ZORVANE_HAVE_X264)
      target_link_libraries(${target} PUBLIC zorvane_vendor_x264)
    endif()
    if(ZORVANE_HAVE_OPUS)
      target_link_libraries(${target} PUBLIC zorvane_vendor_opus)
    endif()
  else()
    target_link_libraries(${target} PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads
      Boost::headers PkgConfig::IDN2 PkgConfig::PNG PkgConfig::TURBOJPEG ${CMAKE_DL_LIBS})
    if(ZORVANE_HAVE_X264)
      target_link_libraries(${target} PUBLIC PkgConfig::X264)
    endif()
    if(ZORVANE_HAVE_OPUS)
      target_link_libraries(${target} PUBLIC PkgConfig::OPUS)
    endif()
  endif()
  if(ZORVANE_HAVE_X264)
    target_compile_definitions(${target} PUBLIC ZORVANE_HAVE_X264=1)
  endif()
  if(ZORVANE_HAVE_OPUS)
    target_compile_definitions(${target} PUBLIC ZORVANE_HAVE_OPUS=1)
  endif()
endfunction()

macro(zorvane_googletest)
  if(WIN32)
    # Debian ships GoogleTest as sources; build them with the cross compiler.
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    set(ZORVANE_GTEST gtest_main gtest gmock)
    # Test code, as below: -Og (gtest-all alone took about 30 s at -O3).
    foreach(t gtest_main gtest gmock)
      target_compile_options(${t} PRIVATE -Og)
    endforeach()
  else()
    find_package(GTest REQUIRED)
    set(ZORVANE_GTEST GTest::gtest_main GTest::gtest GTest::gmock)
  endif()
endmacro()

function(zorvane_program name main_source)
  set(options CONSOLE)
  cmake_parse_arguments(P "${options}" "" "DEFINITIONS" ${ARGN})
  add_executable(${name} ${main_source})
  target_link_libraries(${name} PRIVATE zorvane_core)
  target_compile_definitions(${name} PRIVATE ${P_DEFINITIONS})
  zorvane_warnings(${name})
  zorvane_link_launcher(${name})
  if(WIN32)
    if(NOT P_CONSOLE)
      # GUI subsystem with a wide entry point.
      target_link_options(${name} PRIVATE -mwindows -municode)
    else()
      target_link_options(${name} PRIVATE -mconsole -municode)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY ZORVANE_PROGRAMS ${name})
endfunction()

# The optimisation level this build's own flags give C++ sources: what follows the last -O
# ("0" without one, as the compilers default to).
function(zorvane_optimisation_level out_var)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  set(level "0")
  if(levels)
    list(GET levels -1 last)
    string(REGEX REPLACE "^ ?-O" "" level "${last}")
  endif()
  set(${out_var} "${level}" PARENT_SCOPE)
endfunction()

# Test code itself needs no -O3; the product code under test keeps the release flags. The
# Windows build compiles it at -Og: mingw g++ took about a fifth less CPU time there than at -O1,
# and -O0 saved almost nothing (side by side on six test unity sources: -Og 19 % less, -O0 2 %),
# as unoptimised it emits every inline function it instantiates. Elsewhere -O1, and only lowered,
# never raised: a Release build configured unoptimised (scripts/test's plain build) keeps its -O0
# for the tests too.
function(zorvane_test_code target)
  zorvane_optimisation_level(level)
  if(WIN32)
    target_compile_options(${target} PRIVATE -Og)
  elseif(level MATCHES "^([2-9]|s|z|fast)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  # UBSan's null and alignment checks guard every member access and reference: in test code,
  # GoogleTest's templates and the fixtures, they were a fifth of a source's compile time
  # (host_tests' largest unity source 37 -> 29 s). The product library keeps them, and
  # AddressSanitizer still reports a null dereference anywhere as the fault it is.
  if(ZORVANE_SANITIZE AND NOT WIN32)
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
  endif()
endfunction()

# The frame path's pixel loops, where the session end-to-end tests spend most of their CPU time
# (the worker's capture scaler and NV12 conversion, the simulated desktop's picture, the encode
# self-test's frame). Unoptimised, every intrinsic and every subscript is a call with its operands
# spilled to the stack, so a Linux build configured without optimisation (scripts/test's
# sanitizer, ThreadSanitizer and plain builds) compiles these few sources at -O2 all the same,
# each alone, with the build's sanitizers still instrumenting them. ZORVANE_OPTIMISED_PIXELS=OFF
# keeps them unoptimised, to step through them.
#
# A build at -O3 (Release, as the Windows build ships) compiles the rest of the product at -O2:
# the loops that -O3's further vectorising and unrolling pay for are these, which keep -O3, each
# alone; elsewhere it only made the product library's compile about 15 % longer (six mingw unity
# sources side by side: 9-20 % each).
option(ZORVANE_OPTIMISED_PIXELS "Unoptimised Linux builds: compile the pixel loops at -O2" ON)
set(ZORVANE_PIXEL_SOURCES
  media/encode/nv12_convert.cpp
  media/capture/desktop/monitor_scaler.cpp
  media/capture/desktop/linux/simulated_desktop.cpp
  media/capture/encode_selftest.cpp)

# The level the product library itself compiles at, where it differs from the build's ("" where
# it does not).
function(zorvane_product_level out_var)
  zorvane_optimisation_level(level)
  if(level STREQUAL "3")
    set(${out_var} "2" PARENT_SCOPE)
  else()
    set(${out_var} "" PARENT_SCOPE)
  endif()
endfunction()

# ARGN without the pixel sources that this build compiles at their own level, alone (out_var:
# the rest, for the unity groups).
function(zorvane_pixel_sources out_var)
  zorvane_optimisation_level(level)
  zorvane_product_level(product)
  if(NOT product STREQUAL "")
    set(option -O${level})
  elseif(NOT WIN32 AND ZORVANE_OPTIMISED_PIXELS AND NOT level MATCHES "^([1-9]|s|z|fast)$")
    set(option -O2)
  else()
    set(${out_var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(pixel)
  foreach(f IN LISTS ZORVANE_PIXEL_SOURCES)
    list(APPEND pixel ${CMAKE_SOURCE_DIR}/src/${f})
  endforeach()
  set(rest)
  foreach(f IN LISTS ARGN)
    if(f IN_LIST pixel)
      # The precompiled headers were built at the library's level, which the compilers refuse
      # to mix.
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
        SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS ${option})
    else()
      list(APPEND rest ${f})
    endif()
  endforeach()
  set(${out_var} ${rest} PARENT_SCOPE)
endfunction()

# Precompiled headers: the standard library headers most sources include (and, in the Windows
# build, <windows.h>) for the product library; the same plus GoogleTest and GoogleMock for the
# test helpers, whose precompiled form the test programs reuse. Parsing these took about a third
# of a unity source's compile time in the Windows build and in the clang sanitizer build.
option(ZORVANE_SHARED_TEST_CORE "Sanitizer build: the test programs link the product library as one shared object" ON)

option(ZORVANE_PCH "Precompiled headers for the product library and the test programs" ON)
# clang stamps each precompiled header with its inputs' modification times, which ccache's
# documentation asks to leave out of a header that cached compiles use (ccache also needs the
# pch_defines and time_macros sloppiness, which the build scripts set).
if(ZORVANE_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()
# With ccache as the launcher, C++ compiles go through cmake/ccache-launch, which builds the
# precompiled headers outside the cache and lets the cache take their users' objects from
# another checkout (see there).
if(ZORVANE_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/ccache-launch ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
set(ZORVANE_PCH_STD <string> <cstdint> <vector> <stdexcept> <functional> <optional> <mutex>
  <memory> <algorithm> <thread> <chrono> <atomic> <string_view> <cstring> <filesystem> <fstream>
  <condition_variable> <deque> <map> <set> <span> <array> <limits> <system_error>)

function(zorvane_pch target kind)
  if(NOT ZORVANE_PCH)
    return()
  endif()
  set(headers ${ZORVANE_PCH_STD})
  if(WIN32)
    list(APPEND headers <windows.h>)
  endif()
  if(kind STREQUAL "tests")
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# The product library, the test helpers and the test programs compile as unity builds: the files
# of one group share the parse of the tree's headers (Boost.Asio and Beast, GoogleTest, the
# Windows headers) and their instantiations (measured on nine test files: 68 s of CPU separately,
# 30 s as one source, in the sanitizer build). tools/unity_groups.py keeps files that define the
# same file-scope name apart when CMake configures: after an edit that gives a file a new
# file-scope name, configure again (or use ZORVANE_UNITY=OFF, which compiles every file alone).
option(ZORVANE_UNITY "Compile the product library and the test programs as unity builds" ON)
set(ZORVANE_UNITY_GROUP_SIZE 8 CACHE STRING "Source files in one unity source at most")
# Test files spend most of their compile time in GoogleTest's templates, which a larger group
# shares (two groups of eight joined took 13 to 20 % less CPU in the sanitizer build, where the
# optimised product sources gained nothing); smaller groups rebuild less after an edit.
set(ZORVANE_TEST_UNITY_GROUP_SIZE 8 CACHE STRING "Test files in one unity source at most")

function(zorvane_unity_groups target)
  if(NOT ZORVANE_UNITY)
    return()
  endif()
  set(size ${ZORVANE_UNITY_GROUP_SIZE})
  if(target MATCHES "_tests$")
    set(size ${ZORVANE_TEST_UNITY_GROUP_SIZE})
  endif()
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/unity_groups.py
    ${size} ${ARGN} OUTPUT_VARIABLE lines RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tools/unity_groups.py failed for ${target}")
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  set(groups)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9]+) (.+)$")
      list(APPEND groups "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY ZORVANE_UNITY_MEMBERS ${groups})
  # Written once the directory is read, when every file's own properties are set.
  # (A deferred call's arguments are read when it runs: the target's name goes in as text.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zorvane_write_unity_sources [[${target}]])")
  # GCC takes every file of a unity source for a header, where a file-local type inside a named
  # one earns this warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The unity sources are written here rather than by CMake's UNITY_BUILD, whose sources include
# each file by its absolute path: these include it relative to themselves, so that a unity
# source reads the same in every checkout and the compiler cache takes one checkout's objects for
# another's. A file is left out, as CMake leaves it out, when it is marked
# SKIP_UNITY_BUILD_INCLUSION or has compile flags, definitions or include folders of its own.
function(zorvane_write_unity_sources target)
  get_target_property(members ${target} ZORVANE_UNITY_MEMBERS)
  if(NOT members)
    # None to group (a filtered build's test helpers may be none but the anchor).
    set(members)
  endif()
  get_target_property(sources ${target} SOURCES)
  set(dir ${CMAKE_BINARY_DIR}/unity/${target})
  foreach(member IN LISTS members)
    string(REGEX REPLACE "^([0-9]+)\\|(.*)$" "\\1;\\2" pair "${member}")
    list(GET pair 0 id)
    list(GET pair 1 f)
    string(MD5 key "${f}")
    set(group_${key} ${id})
  endforeach()
  # In the target's order of sources, as CMake's own unity sources are.
  set(group_ids)
  set(kept)
  foreach(f IN LISTS sources)
    string(MD5 key "${f}")
    set(alone)
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${f} ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(alone OR NOT DEFINED group_${key})
      list(APPEND kept ${f})
      continue()
    endif()
    set(id ${group_${key}})
    file(RELATIVE_PATH included ${dir} ${f})
    string(APPEND text_${id} "#include \"${included}\"\n")
    list(APPEND group_ids ${id})
  endforeach()
  set(sources ${kept})
  list(REMOVE_DUPLICATES group_ids)
  foreach(id IN LISTS group_ids)
    set(unity ${dir}/unity_${id}.cxx)
    file(WRITE ${unity}.new "/* generated by cmake/ZorvaneTargets.cmake */\n${text_${id}}")
    # Rewritten only when changed, so that configuring again recompiles nothing.
    file(COPY_FILE ${unity}.new ${unity} ONLY_IF_DIFFERENT)
    file(REMOVE ${unity}.new)
    list(APPEND sources ${unity})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
endfunction()

# A build may take only some test suites (ZORVANE_TEST_FILTER, GoogleTest's positive filter
# syntax: "SendQueue*:UdpLegE2e.*"): the test programs then hold only the test files that define
# such a suite and run only those suites. The ThreadSanitizer phase of scripts/test uses it to
# build and run the threaded suites without every other test. Suites are named, not files, so
# that moving a file changes nothing.
set(ZORVANE_TEST_FILTER "" CACHE STRING "Only these test suites (GoogleTest filter syntax)")

function(zorvane_filter_tests out_var)
  if(ZORVANE_TEST_FILTER STREQUAL "")
    set(${out_var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # "Name*" and "Name.*" as a suite-name pattern; the test part of a pattern and the negative
  # patterns (after "-") are left to GoogleTest.
  string(REGEX REPLACE "-.*$" "" positive "${ZORVANE_TEST_FILTER}")
  if(positive STREQUAL "")
    set(positive "*")
  endif()
  string(REPLACE ":" ";" patterns "${positive}")
  set(suites)
  foreach(p IN LISTS patterns)
    string(REGEX REPLACE "\\..*$" "" p "${p}")
    if(p STREQUAL "")
      continue()
    endif()
    string(REPLACE "*" "[A-Za-z0-9_]*" p "${p}")
    string(REPLACE "?" "[A-Za-z0-9_]" p "${p}")
    list(APPEND suites "${p}")
  endforeach()
  string(REPLACE ";" "|" suites "${suites}")
  zorvane_files_with_line(kept "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\((${suites})," ${ARGN})
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# A build that keeps only some suites compiles only the product and helper sources its kept test
# files reach, and builds only the programs they start (tools/reached_sources.py; see there). The
# lists named by core_var, testing_var and programs_var are narrowed; programs are "NAME=MAIN"
# with MAIN relative to src/. What is reached follows the sources' text, so an edit of any of them
# configures the build again.
function(zorvane_reached_sources core_var testing_var programs_var tests core testing programs)
  set(program_options)
  foreach(p IN LISTS programs)
    list(APPEND program_options --program ${p})
  endforeach()
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/reached_sources.py
    ${CMAKE_SOURCE_DIR}/src ${program_options} --from ${tests} --among ${core} ${testing}
    OUTPUT_VARIABLE lines RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tools/reached_sources.py failed")
  endif()
  file(GLOB_RECURSE texts ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${texts} ${CMAKE_SOURCE_DIR}/tools/reached_sources.py)
  string(REPLACE "\n" ";" lines "${lines}")
  set(reached)
  set(started)
  foreach(line IN LISTS lines)
    if(line MATCHES "^source (.+)$")
      list(APPEND reached ${CMAKE_MATCH_1})
    elseif(line MATCHES "^program (.+)$")
      list(APPEND started ${CMAKE_MATCH_1})
    endif()
  endforeach()
  # And what an earlier link of this build needed that the reach missed (zorvane_link_closure).
  set(missed ${CMAKE_BINARY_DIR}/link-closure/missed.txt)
  if(NOT EXISTS ${missed})
    file(WRITE ${missed} "")
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${missed})
  file(STRINGS ${missed} missed_sources)
  list(APPEND reached ${missed_sources})
  foreach(var core testing)
    set(kept)
    foreach(f IN LISTS ${var})
      if(f IN_LIST reached)
        list(APPEND kept ${f})
      endif()
    endforeach()
    set(${var} ${kept})
  endforeach()
  set(${core_var} ${core} PARENT_SCOPE)
  set(${testing_var} ${testing} PARENT_SCOPE)
  set(${programs_var} ${started} PARENT_SCOPE)
endfunction()

# A trimmed build links through tools/link_closure.py, so that any filter links: where the linker
# names a definition the reach missed, the source that defines it is compiled from the build's
# rest (the object libraries below, which nothing builds otherwise) and linked in, and it is
# written to link-closure/missed.txt, which the next configure compiles with the reached sources.
function(zorvane_link_closure all_core core all_testing testing)
  set(rest_core ${all_core})
  if(core)
    list(REMOVE_ITEM rest_core ${core})
  endif()
  set(rest_testing ${all_testing})
  if(testing)
    list(REMOVE_ITEM rest_testing ${testing})
  endif()
  if(rest_core)
    # Compiled as zorvane_core's sources are, without its unity groups and precompiled header.
    add_library(zorvane_core_rest OBJECT EXCLUDE_FROM_ALL ${rest_core})
    target_include_directories(zorvane_core_rest PUBLIC ${CMAKE_SOURCE_DIR}/src)
    zorvane_link_platform(zorvane_core_rest)
    # Its warnings and optimisation level.
    get_target_property(options zorvane_core COMPILE_OPTIONS)
    if(options)
      target_compile_options(zorvane_core_rest PRIVATE ${options})
    endif()
    get_target_property(pic zorvane_core POSITION_INDEPENDENT_CODE)
    if(pic)
      set_target_properties(zorvane_core_rest PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
  endif()
  if(rest_testing)
    add_library(zorvane_testing_rest OBJECT EXCLUDE_FROM_ALL ${rest_testing})
    target_link_libraries(zorvane_testing_rest PUBLIC zorvane_core zorvane_build_dirs ${ZORVANE_GTEST})
    zorvane_warnings(zorvane_testing_rest)
    zorvane_test_code(zorvane_testing_rest)
  endif()
  set(rest)
  foreach(f IN LISTS rest_core rest_testing)
    string(REPLACE "\\" "\\\\" f "${f}")
    string(REPLACE "\"" "\\\"" f "${f}")
    list(APPEND rest "\"${f}\"")
  endforeach()
  list(JOIN rest "," rest)
  set(launcher)
  foreach(word IN LISTS CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND launcher "\"${word}\"")
  endforeach()
  list(JOIN launcher "," launcher)
  set(config ${CMAKE_BINARY_DIR}/link-closure/config.json)
  file(WRITE ${config}.new "{\"compileCommands\": \"${CMAKE_BINARY_DIR}/compile_commands.json\", "
    "\"launcher\": [${launcher}], \"missed\": \"${CMAKE_BINARY_DIR}/link-closure/missed.txt\", \"rest\": [${rest}]}\n")
  file(COPY_FILE ${config}.new ${config} ONLY_IF_DIFFERENT)
  file(REMOVE ${config}.new)
  # For the programs and test programs (zorvane_link_launcher), not the libraries' archiving.
  set_property(GLOBAL PROPERTY ZORVANE_LINK_LAUNCHER
    "/usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/link_closure.py ${config} --")
endfunction()

function(zorvane_link_launcher target)
  get_property(launcher GLOBAL PROPERTY ZORVANE_LINK_LAUNCHER)
  if(launcher)
    set_target_properties(${target} PROPERTIES RULE_LAUNCH_LINK "${launcher}")
  endif()
endfunction()

# Says, one line each, which patterns of ZORVANE_TEST_FILTER match no suite of this build and
# the suites nearest each (tools/reached_sources.py --unmatched); a filter that keeps no test
# file at all ends the configure.
function(zorvane_unmatched_filter_patterns tests kept)
  set(suites)
  foreach(f IN LISTS tests)
    file(STRINGS ${f} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*$" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(SORT suites)
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/reached_sources.py
    --unmatched "${ZORVANE_TEST_FILTER}" --suites ${suites} OUTPUT_VARIABLE lines RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tools/reached_sources.py --unmatched failed")
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line IN LISTS lines)
    if(NOT line STREQUAL "")
      message(NOTICE "ZORVANE_TEST_FILTER: ${line}")
    endif()
  endforeach()
  if(NOT kept)
    # Preformatted (the leading space), so that CMake prints it as one line.
    message(FATAL_ERROR " ZORVANE_TEST_FILTER \"${ZORVANE_TEST_FILTER}\" matches no test suite of this build")
  endif()
endfunction()

# The files among ARGN with a line that matches the regular expression.
function(zorvane_files_with_line out_var regex)
  set(kept)
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} hits REGEX "${regex}" LIMIT_COUNT 1)
    if(hits)
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# The Windows build compiles a test file only where its run under Wine can prove something the
# Linux build's run of the same file does not: the bindings (win32/ folders), the built programs
# (every end-to-end test, and tests that start them), the foundation that every binding stands
# on, tests that name what differs on Windows (`_WIN32`, a platform table's factory:
# platform..., windows..., native..., wide characters) and tests that say "Also in the Windows
# build" with their reason. The rest is portable logic whose Linux run proves the same;
# compiling it a second time cost about three fifths of the Windows build.
# ZORVANE_WINDOWS_ALL_TESTS=ON takes every test file, for a check by hand.
option(ZORVANE_WINDOWS_ALL_TESTS "Windows build: compile every test file, not only those that can differ there" OFF)
set(ZORVANE_WINDOWS_TEST_NAMES
  "_WIN32|platform[A-Z][A-Za-z0-9]*\\(|windows[A-Z][A-Za-z0-9]*\\(|native[A-Z][A-Za-z0-9]*\\(|wchar_t|wstring|ZORVANE_BIN_DIR|Also in the Windows build")

function(zorvane_windows_tests out_var)
  if(NOT WIN32 OR ZORVANE_WINDOWS_ALL_TESTS)
    set(${out_var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(always)
  set(others)
  foreach(f IN LISTS ARGN)
    if(f MATCHES "/win32/" OR f MATCHES "_e2e_test\\.cpp$" OR f MATCHES "^${CMAKE_SOURCE_DIR}/src/foundation/")
      list(APPEND always ${f})
    else()
      list(APPEND others ${f})
    endif()
  endforeach()
  zorvane_files_with_line(named "${ZORVANE_WINDOWS_TEST_NAMES}" ${others})
  set(${out_var} ${always} ${named} PARENT_SCOPE)
endfunction()

function(zorvane_test_program name label)
  add_executable(${name} ${ARGN})
  zorvane_unity_groups(${name} ${ARGN})
  # A program that can name its own executable keeps the static link: it may start itself again
  # as a timed child (the service's worker, whose launch window a slower start eats into; with
  # the shared library a start took about twice as long).
  set(self_starting)
  if(TARGET zorvane_core_shared)
    zorvane_files_with_line(self_starting "/proc/self/exe" ${ARGN})
  endif()
  if(TARGET zorvane_core_shared AND NOT self_starting)
    target_link_libraries(${name} PRIVATE zorvane_testing_shared zorvane_core_shared ${ZORVANE_GTEST})
  else()
    target_link_libraries(${name} PRIVATE zorvane_testing zorvane_core ${ZORVANE_GTEST})
  endif()
  zorvane_warnings(${name})
  zorvane_test_code(${name})
  zorvane_link_launcher(${name})
  if(ZORVANE_PCH)
    target_precompile_headers(${name} REUSE_FROM zorvane_testing)
  endif()
  if(WIN32)
    target_link_options(${name} PRIVATE -mconsole ${ZORVANE_MINGW_TEST_LINK})
    set(labels "${label};wine")
  else()
    set(labels "${label}")
  endif()
  get_property(programs GLOBAL PROPERTY ZORVANE_PROGRAMS)
  if(programs)
    add_dependencies(${name} ${programs})
  endif()
  set(command ${name})
  if(WIN32 AND name STREQUAL "setup_tests")
    # The setup window's self-tests judge where the focus is: under Wine they run on a desktop
    # of their own (cmake/wine-run-private).
    set(command ${CMAKE_SOURCE_DIR}/cmake/wine-run-private $<TARGET_FILE:${name}>)
  endif()
  # The Wine test build runs only its own entries (WineSession*, below).
  if(ZORVANE_WINE_STANDINS)
    return()
  endif()
  set(entries ${name})
  if(NOT ZORVANE_TEST_FILTER STREQUAL "")
    add_test(NAME ${name} COMMAND ${command} --gtest_brief=1 --gtest_filter=${ZORVANE_TEST_FILTER})
  elseif(NOT WIN32 AND DEFINED ZORVANE_TEST_SPLIT_${name})
    # Its suites in several entries: name-1, name-2, ... run the filters listed for them, and
    # `name` runs every test none of them names, so that a new suite is never left out.
    set(index 0)
    set(named)
    foreach(filter IN LISTS ZORVANE_TEST_SPLIT_${name})
      math(EXPR index "${index} + 1")
      add_test(NAME ${name}-${index} COMMAND ${command} --gtest_brief=1 --gtest_filter=${filter})
      list(APPEND entries ${name}-${index})
      list(APPEND named ${filter})
    endforeach()
    list(JOIN named ":" named)
    add_test(NAME ${name} COMMAND ${command} --gtest_brief=1 --gtest_filter=-${named})
  else()
    add_test(NAME ${name} COMMAND ${command} --gtest_brief=1)
  endif()
  set_tests_properties(${entries} PROPERTIES LABELS "${labels}" TIMEOUT 900
    ENVIRONMENT "ZORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# ctest's slots are filled in the order of each entry's cost, highest first. A cold run has no
# record of earlier times, and the entries' own order left the longest ones to the end, running
# alone after the rest had finished (about a minute of a 2-core run's Linux phase, 45 s of its
# Wine phase). Seconds of a cold 2-core run, the larger of the builds that have the entry; only
# their order matters, and entries not named here come after these.
set(ZORVANE_TEST_COSTS
  setup_tests=180 host_e2e_tests=120 host_e2e_tests-1=110 host_e2e_tests-2=90 setup_window_e2e=60
  clipboard_tests=50 broker_e2e_tests=50 host_tests-1=100 host_tests=45 drive_e2e_tests=38 display_tests=37
  tracks_slow_link_e2e=100 tracks_session_e2e=32 resize_killed_e2e=40 resize_rollback_e2e=28 lossless_session_e2e=28
  clipboard_e2e_tests=24 drive_stop_hang_e2e=55 drive_stop_hang_fs_e2e=50)

# The long programs' splits (see zorvane_test_program). host_e2e_tests took about 340 s of a
# cold 2-core run alone, a third of it the console-profile suites, another quarter the display
# v2 and console-profile-tracks ones.
set(ZORVANE_TEST_SPLIT_host_e2e_tests "ConsoleProfileE2e.*" "DisplayV2*:ConsoleProfileTracksE2e.*")
# The channel's heap tests weigh the whole process's live heap: in a process of their own, where
# no thread another test left running allocates while they count.
set(ZORVANE_TEST_SPLIT_host_tests "HostChannelHeap.*")

function(zorvane_test_costs)
  foreach(pair IN LISTS ZORVANE_TEST_COSTS)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 test)
    list(GET pair 1 cost)
    if(TEST ${test})
      set_tests_properties(${test} PROPERTIES COST ${cost})
    endif()
  endforeach()
endfunction()

# The Windows test build in which the Wine session test runs (build/windows-wine): judgements
# that Wine cannot give (its files' owner and access list, its sessions, a virtual display
# driver) are stood in for under Wine and logged. No user's build sets it.
option(ZORVANE_WINE_STANDINS "Windows test build only: stand in under Wine for what it cannot give" OFF)

function(zorvane_build)
  if(ZORVANE_WINE_STANDINS AND NOT WIN32)
    message(FATAL_ERROR "ZORVANE_WINE_STANDINS is for the Windows build, whose programs run under Wine")
  endif()
  zorvane_find_dependencies()
  zorvane_googletest()

  if(ZORVANE_TSAN AND NOT WIN32)
    # Line tables (-g1) are all its reports need.
    add_compile_options(-fsanitize=thread -g1)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Boost.Asio uses atomic_thread_fence, which GCC warns ThreadSanitizer cannot see.
      add_compile_options(-Wno-tsan)
    endif()
    add_link_options(-fsanitize=thread)
  elseif(ZORVANE_SANITIZE AND NOT WIN32)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    if(ZORVANE_FUZZ_TARGETS)
      # libFuzzer's edge counters for the fuzz targets this build links (zorvane_fuzz_targets_of_build):
      # an increment per edge, nothing the tests' own time notices.
      add_compile_options(-fsanitize-coverage=inline-8bit-counters,pc-table)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang's check of a call's function type trips over the encoder runtimes' C-layout
      # interface tables, whose slots the tests' fakes fill with functions typed for the concrete
      # interface (the real runtimes' functions carry no type to check). GCC has no such check.
      add_compile_options(-fno-sanitize=function)
    endif()
    # Linked at a fixed address: as position-independent executables the sanitizers' metadata
    # needs millions of relative relocations, well over half of every process start (a worker
    # must connect within its launch window even on a loaded machine). The shared product
    # library of the test programs below is the exception.
    add_link_options(-fsanitize=address,undefined
      "$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>>:-no-pie>")
  endif()
  # lld links the large sanitizer and debug programs in about a third of GNU ld's time.
  find_program(ZORVANE_LLD ld.lld)
  if(ZORVANE_LLD AND NOT WIN32)
    add_link_options(-fuse-ld=lld)
  endif()
  # The Windows test programs too, with lld's MinGW driver (about a sixth of GNU ld's CPU time);
  # the product's programs keep GNU ld, as shipped. Debian's mingw g++ is configured with its GNU
  # ld built in and ignores -fuse-ld, so a specs file names the linker; lld takes no LTO plugin.
  # The stack reserve is GNU ld's 2 MB, as the product's programs have (lld's own is 1 MB).
  set(ZORVANE_MINGW_TEST_LINK)
  if(WIN32 AND ZORVANE_LLD)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/mingw-lld.specs CONTENT "*linker:\n@ZORVANE_LLD@\n\n" @ONLY)
    set(ZORVANE_MINGW_TEST_LINK -specs=${CMAKE_BINARY_DIR}/mingw-lld.specs -fno-use-linker-plugin
      -Wl,--stack,2097152)
  endif()
  # A Linux build that keeps only some suites compiles only the sources they reach (see
  # zorvane_reached_sources), and lld drops the functions nothing live calls, unread: a kept
  # source's other functions may name what this build does not compile.
  set(trimmed OFF)
  if(NOT ZORVANE_TEST_FILTER STREQUAL "" AND NOT WIN32 AND ZORVANE_LLD)
    set(trimmed ON)
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections)
  endif()
  if(WIN32)
    add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  endif()

  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.c)
  zorvane_platform_filter(all_sources ${all_sources})
  set(core_sources)
  set(testing_sources)
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$" OR f MATCHES "_main\\.cpp$" OR f MATCHES "_fuzz\\.cpp$")
      continue()
    elseif(f MATCHES "_testing\\.cpp$")
      list(APPEND testing_sources ${f})
    else()
      list(APPEND core_sources ${f})
    endif()
  endforeach()

  # The test files of each top-level folder that this build keeps, and, where it keeps only some
  # suites, only the product and helper sources those files reach (and the programs they start).
  set(programs ZorvaneHost=host/entry/host_main.cpp ZorvaneHostTool=host/entry/host_main.cpp
    ZorvaneDisplay=display-helper/display_main.cpp ZorvaneHostSetup=setup/ui/setup_main.cpp)
  file(GLOB tops LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
  set(test_tops)
  set(kept_tests)
  set(unfiltered_tests)
  foreach(top IN LISTS tops)
    if(NOT IS_DIRECTORY ${top})
      continue()
    endif()
    get_filename_component(top_name ${top} NAME)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${top}/*_test.cpp)
    zorvane_platform_filter(tests ${tests})
    zorvane_windows_tests(tests ${tests})
    list(APPEND unfiltered_tests ${tests})
    zorvane_filter_tests(tests ${tests})
    if(tests)
      list(APPEND test_tops ${top_name})
      set(tests_of_${top_name} ${tests})
      list(APPEND kept_tests ${tests})
    endif()
  endforeach()
  if(NOT ZORVANE_TEST_FILTER STREQUAL "")
    zorvane_unmatched_filter_patterns("${unfiltered_tests}" "${kept_tests}")
  endif()
  set(built_programs)
  foreach(p IN LISTS programs)
    string(REGEX REPLACE "=.*$" "" p ${p})
    list(APPEND built_programs ${p})
  endforeach()
  if(trimmed)
    set(all_core_sources ${core_sources})
    set(all_testing_sources ${testing_sources})
    zorvane_reached_sources(core_sources testing_sources built_programs
      "${kept_tests}" "${core_sources}" "${testing_sources}" "${programs}")
  endif()

  # The Wine stand-ins (foundation/platform/wine_standins.h): their own source in the test build
  # that asks for them, every answer "no" in every other. Either is compiled alone, so that the
  # unity groups, and so the compiler cache's objects, of the rest are the same in both builds.
  set(standins_on ${CMAKE_SOURCE_DIR}/src/foundation/platform/win32/wine_standins_win32.cpp)
  set(standins_off ${CMAKE_SOURCE_DIR}/src/foundation/platform/wine_standins_off.cpp)
  list(REMOVE_ITEM core_sources ${standins_on})
  if(ZORVANE_WINE_STANDINS)
    list(REMOVE_ITEM core_sources ${standins_off})
    list(APPEND core_sources ${standins_on})
  endif()
  add_library(zorvane_core STATIC ${core_sources} ${CMAKE_SOURCE_DIR}/cmake/core_anchor.cpp)
  zorvane_pixel_sources(unity_core_sources ${core_sources})
  list(REMOVE_ITEM unity_core_sources ${standins_on} ${standins_off})
  zorvane_unity_groups(zorvane_core ${unity_core_sources})
  zorvane_product_level(product_level)
  if(NOT product_level STREQUAL "")
    target_compile_options(zorvane_core PRIVATE -O${product_level})
  endif()
  target_include_directories(zorvane_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
  zorvane_link_platform(zorvane_core)
  zorvane_warnings(zorvane_core)
  zorvane_pch(zorvane_core product)
  # The WinFsp installer package that ships beside the host is an outside file: its exact size
  # and SHA-256 are pinned when the product is built. Size 0 pins nothing, and no package passes.
  set(ZORVANE_WINFSP_PACKAGE_SIZE "0" CACHE STRING "Exact size in bytes of the shipped WinFsp installer")
  set(ZORVANE_WINFSP_PACKAGE_SHA256 "" CACHE STRING "SHA-256 of the shipped WinFsp installer (lower-case hex)")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/winfsp/winfsp_machine.cpp PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON
    COMPILE_DEFINITIONS "ZORVANE_WINFSP_PACKAGE_SIZE=${ZORVANE_WINFSP_PACKAGE_SIZE}ull;ZORVANE_WINFSP_PACKAGE_SHA256=\"${ZORVANE_WINFSP_PACKAGE_SHA256}\"")
  # So is the native display driver package: the SHA-256 of its four files (comma-separated, in
  # the order .inf, .cat, .dll, .cer) and the SHA-1 thumbprint of its signing certificate. Empty
  # pins match no package and trust no certificate.
  set(ZORVANE_NATIVE_DISPLAY_DRIVER_SHA256 "" CACHE STRING "SHA-256 of the shipped display driver's .inf, .cat, .dll and .cer, comma-separated")
  set(ZORVANE_NATIVE_DISPLAY_CERTIFICATE_SHA1 "" CACHE STRING "SHA-1 thumbprint of the display driver's signing certificate (40 hex digits)")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/setup/engine/native_display_package.cpp PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON
    COMPILE_DEFINITIONS "ZORVANE_NATIVE_DISPLAY_DRIVER_SHA256=\"${ZORVANE_NATIVE_DISPLAY_DRIVER_SHA256}\";ZORVANE_NATIVE_DISPLAY_CERTIFICATE_SHA1=\"${ZORVANE_NATIVE_DISPLAY_CERTIFICATE_SHA1}\"")

  # The checkout's and the programs' folders for the tests (foundation/platform/build_dirs_testing.h).
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_dirs.cpp.in ${CMAKE_BINARY_DIR}/generated/build_dirs.cpp @ONLY)
  add_library(zorvane_build_dirs STATIC ${CMAKE_BINARY_DIR}/generated/build_dirs.cpp)

  add_library(zorvane_testing STATIC ${testing_sources} ${CMAKE_SOURCE_DIR}/cmake/testing_anchor.cpp)
  zorvane_unity_groups(zorvane_testing ${testing_sources})
  target_link_libraries(zorvane_testing PUBLIC zorvane_core zorvane_build_dirs ${ZORVANE_GTEST})
  zorvane_warnings(zorvane_testing)
  zorvane_test_code(zorvane_testing)
  zorvane_pch(zorvane_testing tests)
  # The sanitizer build's test programs share the product library as one shared object: linked
  # into each of them it made programs of about 266 MB, nearly all of it the product library, and
  # most of the build's link time. The same objects, position-independent, make the static
  # library that the product's programs and the self-starting test programs link at a fixed
  # address; the test helpers' objects are archived a second time for the shared one.
  # A trimmed build keeps the static library: --gc-sections drops what nothing live calls there,
  # where a shared object would keep every function and need all they name.
  if(ZORVANE_SANITIZE AND NOT ZORVANE_TSAN AND NOT WIN32 AND ZORVANE_SHARED_TEST_CORE AND NOT trimmed)
    set_target_properties(zorvane_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
    add_library(zorvane_core_shared SHARED $<TARGET_OBJECTS:zorvane_core>)
    target_include_directories(zorvane_core_shared PUBLIC ${CMAKE_SOURCE_DIR}/src)
    zorvane_link_platform(zorvane_core_shared)
    add_library(zorvane_testing_shared STATIC $<TARGET_OBJECTS:zorvane_testing>)
    target_link_libraries(zorvane_testing_shared PUBLIC zorvane_core_shared zorvane_build_dirs ${ZORVANE_GTEST})
    if(ZORVANE_FUZZ_TARGETS)
      zorvane_fuzz_targets_of_build()
    endif()
  elseif(ZORVANE_FUZZ_TARGETS)
    message(FATAL_ERROR "ZORVANE_FUZZ_TARGETS needs the clang sanitizer build with its shared product library")
  endif()

  if(trimmed)
    zorvane_link_closure("${all_core_sources}" "${core_sources}" "${all_testing_sources}" "${testing_sources}")
  endif()

  # Programs. ZorvaneHostTool is the same sources as ZorvaneHost, built as a console program.
  if("ZorvaneHost" IN_LIST built_programs)
    zorvane_program(ZorvaneHost ${CMAKE_SOURCE_DIR}/src/host/entry/host_main.cpp)
  endif()
  if("ZorvaneHostTool" IN_LIST built_programs)
    zorvane_program(ZorvaneHostTool ${CMAKE_SOURCE_DIR}/src/host/entry/host_main.cpp CONSOLE
      DEFINITIONS ZORVANE_HOST_TOOL=1)
  endif()
  if("ZorvaneDisplay" IN_LIST built_programs)
    zorvane_program(ZorvaneDisplay ${CMAKE_SOURCE_DIR}/src/display-helper/display_main.cpp CONSOLE)
  endif()
  if("ZorvaneHostSetup" IN_LIST built_programs)
    zorvane_program(ZorvaneHostSetup ${CMAKE_SOURCE_DIR}/src/setup/ui/setup_main.cpp)
  endif()
  if(WIN32 AND TARGET ZorvaneHostSetup)
    set(ZORVANE_SETUP_UI ${CMAKE_SOURCE_DIR}/src/setup/ui)
    configure_file(${ZORVANE_SETUP_UI}/win32/setup_resources.rc.in ${CMAKE_BINARY_DIR}/generated/setup_resources.rc @ONLY)
    target_sources(ZorvaneHostSetup PRIVATE ${CMAKE_BINARY_DIR}/generated/setup_resources.rc)
    set_source_files_properties(${CMAKE_BINARY_DIR}/generated/setup_resources.rc PROPERTIES OBJECT_DEPENDS
      "${ZORVANE_SETUP_UI}/fonts/Pretendard-Regular.otf;${ZORVANE_SETUP_UI}/fonts/Pretendard-SemiBold.otf;${ZORVANE_SETUP_UI}/fonts/Pretendard-Bold.otf;${ZORVANE_SETUP_UI}/fonts/OFL.txt;${ZORVANE_SETUP_UI}/win32/ZorvaneHostSetup.manifest")
  endif()
  if(WIN32)
    # Windows PowerShell's stand-in for the setup window's tests under Wine, which has none.
    add_executable(fake_powershell ${CMAKE_SOURCE_DIR}/tools/fake_powershell.cpp)
    target_link_options(fake_powershell PRIVATE -mconsole -municode)
    # Wine has no PowerShell: the setup tests run the install script's replayer in its place.
    add_executable(fake_install_script ${CMAKE_SOURCE_DIR}/tools/fake_install_script_win32.cpp)
    target_link_options(fake_install_script PRIVATE -mconsole -municode)
    zorvane_warnings(fake_install_script)
    set_property(GLOBAL APPEND PROPERTY ZORVANE_PROGRAMS fake_install_script)
    # Programs that crash, end early or pass on demand, for the check of the Wine runners.
    add_executable(wine_crash_probe ${CMAKE_SOURCE_DIR}/tools/wine_crash_probe_win32.cpp)
    target_link_options(wine_crash_probe PRIVATE -mconsole)
    zorvane_warnings(wine_crash_probe)
    add_executable(wine_probe_tests ${CMAKE_SOURCE_DIR}/tools/wine_probe_tests_win32.cpp)
    target_link_libraries(wine_probe_tests PRIVATE gtest_main gtest)
    target_link_options(wine_probe_tests PRIVATE -mconsole ${ZORVANE_MINGW_TEST_LINK})
    zorvane_warnings(wine_probe_tests)
    add_dependencies(wine_probe_tests wine_crash_probe)
    # The Wine session test's window: a known picture, and what input and clipboard reach it.
    add_executable(wine_session_window ${CMAKE_SOURCE_DIR}/tools/wine_session_window_win32.cpp)
    target_link_options(wine_session_window PRIVATE -mwindows -municode)
    target_link_libraries(wine_session_window PRIVATE shell32)
    zorvane_warnings(wine_session_window)
  endif()

  # Tests: one program per top-level folder under src/.
  foreach(top_name IN LISTS test_tops)
    string(REPLACE "-" "_" top_id ${top_name})
    set(unit_tests)
    set(e2e_tests)
    foreach(t IN LISTS tests_of_${top_name})
      if(t MATCHES "_e2e_test\\.cpp$")
        list(APPEND e2e_tests ${t})
      else()
        list(APPEND unit_tests ${t})
      endif()
    endforeach()
    if(unit_tests)
      zorvane_test_program(${top_id}_tests unit ${unit_tests})
    endif()
    if(e2e_tests)
      zorvane_test_program(${top_id}_e2e_tests e2e ${e2e_tests})
    endif()
  endforeach()

  if(WIN32 AND TARGET setup_tests)
    add_dependencies(setup_tests fake_powershell)
  endif()

  # Under Wine every other test program shares one X display, and these show windows that must
  # hold the foreground (injected input, the settings window, the capture's windows): run one at
  # a time, or another program's window takes the activation mid-check.
  if(WIN32 AND NOT ZORVANE_WINE_STANDINS)
    foreach(t input_tests ui_tests media_tests)
      if(TARGET ${t})
        set_tests_properties(${t} PROPERTIES RESOURCE_LOCK wine_desktop)
      endif()
    endforeach()
    # These start services in the shared prefix, and one also calls the service dispatcher from a
    # console: Wine's service manager hands a starting service to whichever process of the prefix
    # calls the dispatcher first, and its controls with it (2 of 30 runs side by side). One at a time.
    foreach(t host_e2e_tests servicecontrol_e2e_tests drive_e2e_tests)
      if(TARGET ${t})
        set_tests_properties(${t} PROPERTIES RESOURCE_LOCK wine_scm)
      endif()
    endforeach()
  endif()

  # The Windows encoders under Wine, checked by decoders outside Wine (ffprobe, FFmpeg's Opus).
  if(WIN32 AND TARGET media_e2e_tests AND NOT ZORVANE_WINE_STANDINS)
    add_test(NAME wine_outside_decode COMMAND /usr/bin/python3
      ${CMAKE_SOURCE_DIR}/tools/wine_outside_decode.py ${CMAKE_BINARY_DIR}/bin
      --x264 $<IF:$<BOOL:${ZORVANE_HAVE_X264}>,ON,OFF> --opus $<IF:$<BOOL:${ZORVANE_HAVE_OPUS}>,ON,OFF>)
    set_tests_properties(wine_outside_decode PROPERTIES LABELS "e2e;wine" TIMEOUT 600
      SKIP_RETURN_CODE 77)
  endif()

  # The setup window under Wine and Xvfb at 200 %: the progress preview's pixel facts, then an
  # install by clicks, paced by what the window shows (tools/setup_window_e2e.py); skipped
  # without Xvfb, xdotool or ImageMagick.
  if(WIN32 AND NOT ZORVANE_WINE_STANDINS)
    add_test(NAME setup_window_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/setup_window_e2e.py
      ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/setup_window_e2e --dpi 192)
    set_tests_properties(setup_window_e2e PROPERTIES LABELS "e2e;wine" TIMEOUT 900 SKIP_RETURN_CODE 77)
  endif()

  # scripts/wine-screenshot on the settings window's failing self-test: the program's own exit
  # code, and a screenshot once the window has drawn (tools/wine_screenshot_check.py).
  if(WIN32 AND NOT ZORVANE_WINE_STANDINS)
    add_test(NAME wine_screenshot COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/wine_screenshot_check.py
      ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/wine_screenshot)
    set_tests_properties(wine_screenshot PROPERTIES LABELS "e2e;wine" TIMEOUT 600 SKIP_RETURN_CODE 77)
  endif()

  # The Wine test build's own entries, whose programs the target wine_session builds: remote
  # sessions of the Windows programs under Wine's service manager (tools/wine_session.py), and
  # the stand-ins held to what Wine gives.
  if(WIN32 AND ZORVANE_WINE_STANDINS)
    add_custom_target(wine_session)
    add_dependencies(wine_session ZorvaneHost ZorvaneHostTool ZorvaneDisplay wine_session_window)
    add_test(NAME WineSession COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/wine_session.py
      --bin ${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(WineSession PROPERTIES LABELS "e2e;wine" TIMEOUT 600 SKIP_RETURN_CODE 77)
    if(TARGET foundation_tests)
      add_dependencies(wine_session foundation_tests)
      add_test(NAME WineSessionStandIns COMMAND foundation_tests --gtest_brief=1 --gtest_filter=WineStandIns.*)
      set_tests_properties(WineSessionStandIns PROPERTIES LABELS "unit;wine" TIMEOUT 300
        ENVIRONMENT "ZORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ZORVANE_EXPECT_WINE_STANDINS=1")
    endif()
  endif()

  # The Wine runners count a crash, or a GoogleTest run that did not finish, as a failure
  # (tools/wine_run_check.py).
  if(WIN32 AND NOT ZORVANE_WINE_STANDINS)
    add_test(NAME wine_run_check COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/wine_run_check.py
      ${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(wine_run_check PROPERTIES LABELS "unit;wine" TIMEOUT 600)
  endif()

  # ZorvaneHostSetup's manifest and embedded fonts, read back from the built program.
  if(WIN32 AND NOT ZORVANE_WINE_STANDINS)
    add_test(NAME setup_resources COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/setup_resources_check.py
      $<TARGET_FILE:ZorvaneHostSetup> ${CMAKE_SOURCE_DIR}/src/setup/ui/fonts)
    set_tests_properties(setup_resources PROPERTIES LABELS unit TIMEOUT 120)
  endif()

  # One real remote session on the simulated desktop: the test broker's "session.start", the
  # service and its worker, H.264 media frames decoded by ffprobe (tools/stream_session.py).
  if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND ZORVANE_TEST_FILTER STREQUAL "")
    add_test(NAME stream_session_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/stream_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --frames 60 --timeout 240)
    set_tests_properties(stream_session_e2e PROPERTIES LABELS e2e TIMEOUT 600)
    # The same under a root of 90 characters, where every pipe's socket path passes the 108 bytes
    # of a Unix socket address.
    add_test(NAME stream_session_long_root_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/stream_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --frames 60 --timeout 240 --root-length 90)
    set_tests_properties(stream_session_long_root_e2e PROPERTIES LABELS e2e TIMEOUT 600)
    # The lossless tiles of a single-stream session on a still PNG desktop, each tile decoded by
    # tools/tsl1_decode.py and held to the picture's pixels (tools/lossless_session.py).
    add_test(NAME lossless_session_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/lossless_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --timeout 180)
    set_tests_properties(lossless_session_e2e PROPERTIES LABELS e2e TIMEOUT 600)
    # A single-monitor session resized by the client on the native display, the same with the
    # second resize rolled back, and with the worker killed inside it (tools/resize_session.py).
    add_test(NAME resize_session_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/resize_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --timeout 180)
    add_test(NAME resize_rollback_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/resize_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --rollback --timeout 180)
    add_test(NAME resize_killed_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/resize_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --kill-worker --timeout 180)
    set_tests_properties(resize_session_e2e resize_rollback_e2e resize_killed_e2e PROPERTIES LABELS e2e TIMEOUT 600)
    # One drive session of the service against the test broker's drive client (tools/drive_session.py).
    add_test(NAME drive_session_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/drive_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --timeout 120)
    set_tests_properties(drive_session_e2e PROPERTIES LABELS e2e TIMEOUT 600)
    add_test(NAME drive_session_fs_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/drive_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --fs --timeout 120)
    set_tests_properties(drive_session_fs_e2e PROPERTIES LABELS e2e TIMEOUT 600)
    # A stop whose drives cannot be taken away for 40 s, on either road, keeps the host channel and
    # is answered, and the next session sweeps what it left (tools/drive_stop_session.py).
    add_test(NAME drive_stop_hang_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/drive_stop_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --timeout 120)
    add_test(NAME drive_stop_hang_fs_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/drive_stop_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --fs --timeout 120)
    set_tests_properties(drive_stop_hang_e2e drive_stop_hang_fs_e2e PROPERTIES LABELS e2e TIMEOUT 600)
    # One two-track session: both owned monitors streamed over the test broker's track relay, split
    # by tools/zrt1_split.py and decoded by ffprobe, then changed to a new layout on the native
    # display and decoded at its new sizes (tools/tracks_session.py).
    add_test(NAME tracks_session_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/tracks_session.py
      --bin ${CMAKE_BINARY_DIR}/bin --frames 120 --timeout 600)
    set_tests_properties(tracks_session_e2e PROPERTIES LABELS e2e TIMEOUT 1200)
    # The same two tracks through 60 s of a 1 Mbit/s link (the test broker reads every connection
    # through one slow link), back to full rate once it returns, with clipboard pastes and drive
    # reads answered beside the video (tools/tracks_slow_link.py).
    add_test(NAME tracks_slow_link_e2e COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/tracks_slow_link.py
      --bin ${CMAKE_BINARY_DIR}/bin --rate 125000 --slow 60 --clipboard --drive --timeout 300)
    set_tests_properties(tracks_slow_link_e2e PROPERTIES LABELS e2e TIMEOUT 900)
  endif()

  zorvane_test_costs()

  # Benchmarks: one program per file, not run by ctest. A build that keeps only some suites has
  # only the product sources those reach, which the benchmarks do not link against.
  if(ZORVANE_BENCH AND trimmed)
    message(STATUS "ZORVANE_TEST_FILTER keeps only some suites: the benchmarks are not built")
  elseif(ZORVANE_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
    if(NOT WIN32)
      find_package(benchmark QUIET)
    endif()
    if(benchmark_FOUND)
      foreach(b IN LISTS benches)
        get_filename_component(bname ${b} NAME_WE)
        add_executable(bench_${bname} ${b})
        target_link_libraries(bench_${bname} PRIVATE zorvane_core zorvane_build_dirs benchmark::benchmark)
        zorvane_warnings(bench_${bname})
      endforeach()
      # One precompiled header for the benchmarks (the standard headers and Google Benchmark's
      # were about half of each one's compile), built by the first and reused by those whose
      # flags are the same; the three below add their own.
      if(ZORVANE_PCH)
        set(bench_pch)
        foreach(b IN LISTS benches)
          get_filename_component(bname ${b} NAME_WE)
          if(bname STREQUAL "dav_throughput_bench" OR bname STREQUAL "nv12_bench" OR bname STREQUAL "json_bench")
            continue()
          endif()
          if(NOT bench_pch)
            set(bench_pch bench_${bname})
            target_precompile_headers(${bench_pch} PRIVATE ${ZORVANE_PCH_STD} <benchmark/benchmark.h>)
          else()
            target_precompile_headers(bench_${bname} REUSE_FROM ${bench_pch})
          endif()
        endforeach()
      endif()
      # The throughput benchmark drives the WinFsp path with the tests' in-memory pipes and client.
      if(TARGET bench_dav_throughput_bench AND TARGET zorvane_testing)
        target_link_libraries(bench_dav_throughput_bench PRIVATE zorvane_testing)
      endif()
      # The clipboard memory benchmark runs the clipboard worker on the tests' simulated machine.
      if(TARGET bench_clipboard_memory_bench AND TARGET zorvane_testing)
        target_link_libraries(bench_clipboard_memory_bench PRIVATE zorvane_testing)
      endif()
      # The input benchmark runs the service bridge with the tests' worker launch.
      if(TARGET bench_input_injection_bench AND TARGET zorvane_testing)
        target_link_libraries(bench_input_injection_bench PRIVATE zorvane_testing)
      endif()
      # The NV12 benchmark compares against libyuv when it is installed.
      if(TARGET bench_nv12_bench)
        find_library(ZORVANE_YUV_LIB yuv)
        find_path(ZORVANE_YUV_INCLUDE libyuv.h)
        if(ZORVANE_YUV_LIB AND ZORVANE_YUV_INCLUDE)
          target_link_libraries(bench_nv12_bench PRIVATE ${ZORVANE_YUV_LIB})
          target_compile_definitions(bench_nv12_bench PRIVATE ZORVANE_HAVE_LIBYUV=1)
        endif()
      endif()
      # The JSON benchmark compares against cJSON when it is installed.
      if(TARGET bench_json_bench)
        find_library(ZORVANE_CJSON_LIB cjson)
        find_path(ZORVANE_CJSON_INCLUDE cjson/cJSON.h)
        if(ZORVANE_CJSON_LIB AND ZORVANE_CJSON_INCLUDE)
          target_link_libraries(bench_json_bench PRIVATE ${ZORVANE_CJSON_LIB})
          target_compile_definitions(bench_json_bench PRIVATE ZORVANE_HAVE_CJSON=1)
        endif()
      endif()
    endif()
  endif()
endfunction()
