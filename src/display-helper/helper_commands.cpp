/*
 * Turns a command line into one call of an operation and the result into output text with an exit
 * code. The words are checked first, then the matching entry of the operation table is called; a
 * refusal on the way is an exception that carries a reason code. runDisplayHelper catches it at
 * the outer edge and writes it as the error object with exit code 1.
 */
#include "display-helper/helper_commands.h"

#include <stdexcept>

#include "display-helper/helper_output.h"

namespace display_helper {
namespace {

// Callers check the arguments before they come here, so a malformed line gets its argument code
// even when the operation is missing.
template <typename Operation>
const Operation& require(const Operation& operation) {
    if (!operation) throw std::runtime_error("display_operation_unavailable");
    return operation;
}

RequestedMode readMode(const std::vector<std::string>& args, std::uint32_t minimumRefresh, std::uint32_t maximumRefresh) {
    RequestedMode mode;
    // The order of the reads decides which code a line with several faults gets: refresh first.
    mode.refreshRate = parseBoundedNumber(args[4], minimumRefresh, maximumRefresh);
    mode.height = parseBoundedNumber(args[3], 180, 2160);
    mode.width = parseBoundedNumber(args[2], 320, 3840);
    return mode;
}

HelperRun dispatch(const std::vector<std::string>& args, const HelperOperations& ops) {
    // An empty line gives an empty word and no extras, matches no branch and ends at the
    // args.size() check below as invalid_command_arguments.
    const std::string word = args.empty() ? std::string() : args[0];
    const std::size_t extra = args.empty() ? 0 : args.size() - 1;
    if (word == "topology") {
        // The text is compared exactly, so "01" is refused; args[1] is read only once extra is
        // known to be 1.
        if (extra != 1 || (args[1] != "1" && args[1] != "2")) throw std::runtime_error("invalid_topology_arguments");
        return require(ops.topology)(args[1] == "1" ? 1 : 2, true);
    }
    if (word == "topology-status") {
        if (extra != 0) throw std::runtime_error("invalid_topology_arguments");
        return require(ops.topology)(2, false);
    }
    if (word == "resize") {
        if (extra != 4) throw std::runtime_error("invalid_resize_arguments");
        const RequestedMode mode = readMode(args, 1, 240);
        return require(ops.resize)(args[1], mode);
    }
    if (word == "viewport") {
        if (extra != 4) throw std::runtime_error("invalid_viewport_arguments");
        const RequestedMode mode = readMode(args, 60, 60);
        return require(ops.viewport)(args[1], mode, false);
    }
    if (word == "viewport-status" || word == "viewport-recover" || word == "viewport-test") {
        if (extra != 0) throw std::runtime_error("invalid_viewport_arguments");
        if (word == "viewport-status") return require(ops.viewportStatus)();
        if (word == "viewport-recover") return require(ops.viewport)("", RequestedMode{}, true);
        return require(ops.viewportTest)();
    }
    // The count is checked before the word, so "bogus x" gives invalid_command_arguments while
    // "bogus" alone gives the usage error.
    if (args.size() != 1) throw std::runtime_error("invalid_command_arguments");
    if (word == "json-test") return HelperRun{runJsonOutputTests(), 0};
    const std::pair<std::string_view, const std::function<HelperRun()>*> plain[] = {
        {"status", &ops.status},       {"verify", &ops.verify},
        {"install", &ops.install},     {"name", &ops.name},
        {"remove", &ops.remove},       {"configure", &ops.configure},
        {"plan-test", &ops.planTest},  {"topology-test", &ops.topologyTest},
        {"warp-test", &ops.warpTest},
    };
    for (const auto& [command, operation] : plain) {
        if (word == command) return require(*operation)();
    }
    throw std::runtime_error(std::string(kUsageError));
}

}  // namespace

HelperRun runDisplayHelper(const std::vector<std::string>& args, const HelperOperations& operations) {
    HelperRun run;
    try {
        // A throw skips this assignment, so run.output is still empty and the error object becomes
        // the entire output.
        run = dispatch(args, operations);
    } catch (const std::exception& failure) {
        run.output += errorObject(failure.what()) + "\n";
        run.exitCode = 1;
    }
    return run;
}

}  // namespace display_helper
