// Runs a built program for a test: arguments, standard input given as bytes, standard output
// and error captured, a time-out after which the program is killed. Always reaps the process.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform/build_dirs_testing.h"

namespace host {

struct ProgramRun {
    int exitCode = -1;     // -1 when it did not exit by itself (killed or failed to start)
    bool started = false;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// program: a path; arguments exclude the program itself (UTF-8).
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::string& input = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The folder of the built programs (ZORVANE_BIN_DIR), and a program in it with the build's
// file name (".exe" on Windows).
std::filesystem::path builtProgram(const std::string& name);

// True when the tests run under Wine.
bool runningUnderWine();

// Linux build only: the SHA-256 of a file in lower-case hex as the outside program sha256sum
// reports it; a test failure is added and the text is empty when it cannot.
std::string sha256sumOf(const std::filesystem::path& file);

// Windows build only: the text of "reg.exe export KEY" (the registry's own reader; the file is
// UTF-16LE), without its byte order mark; empty when the export failed.
std::u16string exportedRegistryKey(const std::string& key);

}  // namespace host
