#include "drive/webdav/linux/redirector_testing.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/text/json.h"
#include "servicecontrol/linux/simulated_scm.h"

namespace host::drive::webdav::testing {
namespace {

const std::string kTool = std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_webclient.py";

}  // namespace

void installSimulatedWebClient() { installSimulatedService(u"WebClient", {"/usr/bin/python3", kTool}); }

void recordThisProcessAsWebClient() {
    // Field 22 of /proc/self/stat, the start time the manager checks a recorded process by.
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) fields >> field;
    if (field.empty()) throw std::runtime_error("no start time of this process");
    const std::filesystem::path file = simulatedServicesFile();
    std::filesystem::create_directories(file.parent_path());
    const std::filesystem::path fresh = file.string() + ".new";
    std::ofstream(fresh) << "{\"services\":{\"WebClient\":{\"command\":[\"/usr/bin/python3\"," << jsonQuote(kTool)
                         << "],\"startType\":3,\"state\":4,\"controlsAccepted\":1,\"win32ExitCode\":0,"
                            "\"serviceExitCode\":0,\"checkPoint\":0,\"waitHint\":0,\"processId\":"
                         << ::getpid() << ",\"processStart\":" << field << "}}}";
    std::filesystem::rename(fresh, file);
}

std::vector<std::string> asRedirector(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {kTool, "--run", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

std::string asRedirectorCommand() { return "/usr/bin/python3 " + kTool + " --run "; }

}  // namespace host::drive::webdav::testing
