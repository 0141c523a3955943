#include "drive/webdav/linux/redirector_testing.h"

#include "servicecontrol/linux/simulated_scm.h"

namespace host::drive::webdav::testing {
namespace {

const std::string kTool = std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_webclient.py";

}  // namespace

void installSimulatedWebClient() { installSimulatedService(u"WebClient", {"/usr/bin/python3", kTool}); }

std::vector<std::string> asRedirector(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {kTool, "--run", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

std::string asRedirectorCommand() { return "/usr/bin/python3 " + kTool + " --run "; }

}  // namespace host::drive::webdav::testing
