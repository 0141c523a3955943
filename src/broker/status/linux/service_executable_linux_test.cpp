// The service executable check on the simulated machine: the configuration comes from the
// simulated manager, and the installation's folders are judged as the machine's files.
#include "broker/status/service_executable.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/platform/error_testing.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux_root_testing.h"
#include "servicecontrol/linux/simulated_scm.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class ServiceExecutableLinux : public LinuxRootTest {
public:
    void SetUp() override {
        fs::create_directories(installed().parent_path());
        root.writeFile("ProgramFiles/Zorvane/Host/ZorvaneHost", "program");
        for (const fs::path& p : {root.path() / "ProgramFiles", root.path() / "ProgramFiles/Zorvane",
                                  installed().parent_path(), installed()})
            ::chmod(p.c_str(), 0755);
    }

    fs::path installed() const { return root.path() / "ProgramFiles/Zorvane/Host/ZorvaneHost"; }
    const ScopedLinuxRoot& machine() const { return root; }

    // verifiedServiceExecutablePath of "ZorvaneHost" opened with `rights`; the error text or the path.
    std::string verify(std::uint32_t rights = kServiceQueryConfig | kServiceQueryStatus) {
        const ServiceControlAccess scm = platformServiceControlAccess();
        std::uint32_t error = 0;
        const ScHandle manager = scm.openManager(kScManagerConnect, error);
        const ScHandle service = scm.openService(manager, u"ZorvaneHost", rights, error);
        if (!service) return "open failed";
        std::string result;
        const std::string thrown = errorOf([&] {
            const std::u16string path = verifiedServiceExecutablePath(service);
            result = std::string(path.begin(), path.end());
        });
        return thrown.empty() ? result : thrown;
    }
};

TEST_F(ServiceExecutableLinux, TheInstalledServiceIsVerifiedFromItsConfiguration) {
    struct Case {
        const char* name;
        std::function<void(ServiceExecutableLinux&)> arrange;
        std::uint32_t rights;
        std::string expected;
    };
    const Case cases[] = {
        {"installed as setup installs it", nullptr, kServiceQueryConfig | kServiceQueryStatus,
         "C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe"},
        {"handle without the configuration right", nullptr, kServiceQueryStatus,
         "Local broker service configuration unavailable"},
        {"program outside the installation",
         [](ServiceExecutableLinux& t) {
             installSimulatedService(u"ZorvaneHost", {(t.machine().path() / "elsewhere/ZorvaneHost").string(), "--service"});
         },
         kServiceQueryConfig, "Local broker service executable unavailable"},
        {"folder others may write",
         [](ServiceExecutableLinux& t) { ::chmod(t.installed().parent_path().c_str(), 0777); }, kServiceQueryConfig,
         "Local broker service installation permissions unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installSimulatedService(u"ZorvaneHost", {installed().string(), "--service"});
        ::chmod(installed().parent_path().c_str(), 0755);
        if (c.arrange) c.arrange(*this);
        EXPECT_EQ(verify(c.rights), c.expected);
    }
}

}  // namespace
}  // namespace host
