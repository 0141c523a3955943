// A Linux test peer (a Python tool of tools/) that a test under Wine starts beside it. Wine maps
// drive Z: to the Unix root, so the peer and the test share files in a folder under /tmp. Wine
// cannot end a Unix process it started: the peer ends itself once the test has removed the
// folder, or with the run of the test's program (cmake/wine-run names it in ZORVANE_WINE_RUN_PID).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace host::testing {

std::wstring widenAscii(const std::string& text);

// A fresh folder "/tmp/<prefix>-<process id>-<ticks>", created; its Unix path and the same folder
// through drive Z:.
struct WinePeerFolder {
    explicit WinePeerFolder(const std::string& prefix);
    std::string unixPath;
    std::filesystem::path path;
};

// The peer's arguments that tie its life to the folder's and the run's (--owner-folder,
// --owner-pid).
std::vector<std::string> winePeerOwnerArguments(const WinePeerFolder& folder);

// Starts /usr/bin/python3 on tools/<tool> with the arguments and the owner arguments, each
// quoted. Empty on success, else why the test must skip.
std::string startWinePeer(const std::string& tool, const std::vector<std::string>& arguments,
                          const WinePeerFolder& folder);

}  // namespace host::testing
