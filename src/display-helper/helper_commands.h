// The ZorvaneDisplay command line: the command words, their arguments and the run's result
// (the one JSON object with its line end, and the exit code). The operations behind the words
// come in a table so that the dispatch rules stand apart from the machine they act on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace display_helper {

// What one run leaves behind: standard output (objects end with "\n"; the console turns it into
// CR LF on Windows) and the exit code.
struct HelperRun {
    std::string output;
    int exitCode = 0;
};

struct RequestedMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refreshRate = 0;
};

// One member per command; an operation returns its object (with its line end) and the exit
// code, or throws a reason code. A missing member fails its word with
// "display_operation_unavailable".
struct HelperOperations {
    std::function<HelperRun()> status;
    std::function<HelperRun()> verify;
    std::function<HelperRun()> install;
    std::function<HelperRun()> name;
    std::function<HelperRun()> configure;
    std::function<HelperRun()> remove;
    std::function<HelperRun()> planTest;
    std::function<HelperRun()> topologyTest;
    std::function<HelperRun()> warpTest;
    std::function<HelperRun()> viewportTest;
    std::function<HelperRun()> viewportStatus;
    // count 1 or 2; apply false is "topology-status" (count 2, probe only).
    std::function<HelperRun(int count, bool apply)> topology;
    std::function<HelperRun(std::string_view displayName, RequestedMode mode)> resize;
    // recover: no name and the mode 0 x 0 at 0 Hz.
    std::function<HelperRun(std::string_view displayName, RequestedMode mode, bool recover)> viewport;
};

inline constexpr std::string_view kUsageError = "usage_status_verify_install_configure_name_remove_warp-test_plan-test";

// args: the words after the program name, as UTF-8. Never throws: a failure becomes
// {"error":...} after whatever the operation wrote, with exit code 1.
HelperRun runDisplayHelper(const std::vector<std::string>& args, const HelperOperations& operations);

}  // namespace display_helper
