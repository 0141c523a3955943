// Process entry of ZorvaneDisplay, the display helper program: one command, one JSON object on
// standard output, and the exit code.
#include <cstdio>
#include <string>
#include <vector>

#include "display-helper/helper_operations.h"
#include "display-helper/helper_output.h"
#include "foundation/text/text.h"

namespace {

int runProgram(const std::vector<std::u16string>& wideArgs) {
    using namespace display_helper;
    HelperRun run;
    try {
        const HelperSystem system = platformHelperSystem();
        system.makePerMonitorDpiAware();
        std::vector<std::string> args;
        for (const std::u16string& arg : wideArgs) args.push_back(host::toUtf8(arg));
        run = runDisplayHelper(args, helperOperations(system, platformPackageSystem()));
    } catch (const std::exception&) {
        // Only an argument that is not valid UTF-16 or a failed set-up gets here.
        run = HelperRun{errorObject("invalid_command_arguments") + "\n", 1};
    }
    std::fwrite(run.output.data(), 1, run.output.size(), stdout);
    std::fflush(stdout);
    return run.exitCode;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg(argv[i]);
        args.emplace_back(arg.begin(), arg.end());
    }
    return runProgram(args);
}
#else
int main(int argc, char** argv) {
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) {
        const std::optional<std::u16string> arg = host::tryToWide(argv[i]);
        if (!arg) {
            std::fputs("{\"error\":\"invalid_command_arguments\"}\n", stdout);
            return 1;
        }
        args.push_back(*arg);
    }
    return runProgram(args);
}
#endif
