#include "broker/status/service_executable.h"

#include <gtest/gtest.h>

#include <set>

namespace host {
namespace {

class ServiceExecutableTest : public ::testing::Test {
protected:
    ServiceExecutableTest() {
        access.queryConfig = [this](const ScHandle&) { return config; };
        access.programFilesDirectory = [] { return std::u16string(u"C:\\Program Files"); };
        access.isTrustedSystemPath = [this](const std::u16string& path) {
            checked.push_back(path);
            return untrusted.count(path) == 0;
        };
    }

    std::string errorOf() {
        try {
            verifiedServiceExecutablePath(nullptr, access);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    ServiceExecutableAccess access;
    std::optional<ServiceConfig> config =
        ServiceConfig{16, u"LocalSystem", u"\"C:\\Program Files\\Zorvane\\Host\\bin\\ZorvaneHost.exe\" --service"};
    std::set<std::u16string> untrusted;
    std::vector<std::u16string> checked;
};

TEST_F(ServiceExecutableTest, WalksUpToTheInstallFolder) {
    EXPECT_EQ(verifiedServiceExecutablePath(nullptr, access), u"C:\\Program Files\\Zorvane\\Host\\bin\\ZorvaneHost.exe");
    EXPECT_EQ(checked, (std::vector<std::u16string>{u"C:\\Program Files\\Zorvane\\Host\\bin\\ZorvaneHost.exe",
                                                    u"C:\\Program Files\\Zorvane\\Host\\bin",
                                                    u"C:\\Program Files\\Zorvane\\Host"}));
}

TEST_F(ServiceExecutableTest, Refusals) {
    struct Case {
        const char* name;
        std::optional<ServiceConfig> config;
        std::u16string untrusted;
        const char* error;
    } cases[] = {
        {"no configuration", std::nullopt, u"", "Local broker service configuration unavailable"},
        {"no account", ServiceConfig{16, u"", u"\"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe\" --service"}, u"",
         "Local broker service configuration unavailable"},
        {"outside install folder", ServiceConfig{16, u"LocalSystem", u"\"C:\\Temp\\ZorvaneHost.exe\" --service"}, u"",
         "Local broker service installation unavailable"},
        {"sibling folder with the same prefix",
         ServiceConfig{16, u"LocalSystem", u"\"C:\\Program Files\\Zorvane\\HostX\\ZorvaneHost.exe\" --service"}, u"",
         "Local broker service installation unavailable"},
        {"parent writable by users", config, u"C:\\Program Files\\Zorvane\\Host\\bin",
         "Local broker service installation permissions unavailable"},
        {"install folder writable by users", config, u"C:\\Program Files\\Zorvane\\Host",
         "Local broker service installation permissions unavailable"},
        {"other account", ServiceConfig{16, u"LocalService", u"\"C:\\x\\ZorvaneHost.exe\" --service"}, u"",
         "Local broker service identity unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config = c.config;
        untrusted = {c.untrusted};
        EXPECT_EQ(errorOf(), c.error);
    }
    // Case is ignored when comparing with the install folder.
    config = ServiceConfig{16, u"LocalSystem", u"\"c:\\program files\\zorvane\\host\\ZorvaneHost.exe\" --service"};
    untrusted.clear();
    EXPECT_EQ(errorOf(), "");
}

}  // namespace
}  // namespace host
