#pragma once

// The checkout and the build's folder of programs, for tests and benchmarks. Each build defines
// them in one generated source (cmake/build_dirs.cpp.in) rather than on the compile line of every
// test, so that a test's object is the same in every checkout and the compiler cache takes one
// checkout's objects for another's. ctest also gives both as environment variables, for the
// programs and scripts that the tests start.
extern const char zorvaneSourceDir[];
extern const char zorvaneBinDir[];
#define ZORVANE_SOURCE_DIR zorvaneSourceDir
#define ZORVANE_BIN_DIR zorvaneBinDir
