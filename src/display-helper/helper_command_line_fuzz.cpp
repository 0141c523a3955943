// libFuzzer target for the ZorvaneDisplay command line (the words after the program name,
// separated by NUL bytes). At most one operation may run, with the display name as given and a
// mode read as the decimal numbers of the line within the bounds of its word; the run leaves one
// JSON object per line, an error object with exit code 1 for every refusal.
// Fuzz sources: helper_commands.cpp helper_output.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "display-helper/helper_commands.h"
#include "foundation/text/json.h"

namespace {

using namespace display_helper;

// A decimal text of the line read independently: digits only, the value within the bounds.
std::optional<std::uint32_t> decimal(const std::string& text, std::uint32_t minimum, std::uint32_t maximum) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::size_t first = text.find_first_not_of('0');
    if (first == std::string::npos) return minimum == 0 ? std::optional<std::uint32_t>(0) : std::nullopt;
    if (text.size() - first > 9) return std::nullopt;
    const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(text.substr(first)));
    if (value < minimum || value > maximum) return std::nullopt;
    return value;
}

void checkMode(const std::vector<std::string>& args, const RequestedMode& mode, std::uint32_t minimumRefresh,
               std::uint32_t maximumRefresh) {
    if (args.size() != 5 || decimal(args[2], 320, 3840) != mode.width || decimal(args[3], 180, 2160) != mode.height ||
        decimal(args[4], minimumRefresh, maximumRefresh) != mode.refreshRate)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (!input.empty() && start <= input.size()) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    int runs = 0;
    const auto ran = [&] {
        ++runs;
        return HelperRun{"{\"ok\":true}\n", 0};
    };
    HelperOperations ops;
    ops.status = ran;
    ops.verify = ran;
    ops.install = ran;
    ops.name = ran;
    ops.configure = ran;
    ops.remove = ran;
    ops.planTest = ran;
    ops.topologyTest = ran;
    ops.viewportTest = ran;
    ops.viewportStatus = ran;
    ops.topology = [&](int count, bool apply) {
        if ((count != 1 && count != 2) || (!apply && count != 2) || (apply && args.size() != 2)) std::abort();
        return ran();
    };
    ops.resize = [&](std::string_view name, RequestedMode mode) {
        if (name != args.at(1)) std::abort();
        checkMode(args, mode, 1, 240);
        return ran();
    };
    ops.viewport = [&](std::string_view name, RequestedMode mode, bool recover) {
        if (recover) {
            if (args.size() != 1 || !name.empty() || mode.width != 0 || mode.height != 0) std::abort();
        } else {
            if (name != args.at(1)) std::abort();
            checkMode(args, mode, 60, 60);
        }
        return ran();
    };
    const HelperRun run = runDisplayHelper(args, ops);
    if (runs > 1 || (run.exitCode != 0 && run.exitCode != 1) || run.output.empty() || run.output.back() != '\n')
        std::abort();
    std::size_t line = 0;
    while (line < run.output.size()) {
        const std::size_t end = run.output.find('\n', line);
        try {
            if (!host::parseControlJson(std::string_view(run.output).substr(line, end - line)).isObject()) std::abort();
        } catch (const std::runtime_error&) {
            std::abort();
        }
        line = end + 1;
    }
    return 0;
}
