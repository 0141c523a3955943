// A Linux test peer (a Python tool of tools/) that a test under Wine starts beside it. Wine maps
// drive Z: to the Unix root, so the peer and the test share files in a folder under /tmp. Wine
// cannot end a Unix process it started: the peer's own lifetime ends it.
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

// Starts /usr/bin/python3 on tools/<tool> with the arguments, each quoted. Empty on success, else
// why the test must skip.
std::string startWinePeer(const std::string& tool, const std::vector<std::string>& arguments);

}  // namespace host::testing
