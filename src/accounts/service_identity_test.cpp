#include "accounts/service_identity.h"

#include <gtest/gtest.h>

namespace host {
namespace {

std::string errorOf(std::uint32_t type, std::u16string_view account, std::u16string_view line) {
    try {
        serviceExecutableFromConfig(type, account, line);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ServiceExecutableFromConfig, Table) {
    const char* identity = "Local broker service identity unavailable";
    const char* executable = "Local broker service executable unavailable";
    struct Case {
        const char* name;
        std::uint32_t type;
        std::u16string account;
        std::u16string line;
        const char* error;
    } cases[] = {
        {"installed form", 16, u"LocalSystem", u"\"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe\" --service", ""},
        {"account spelled out, any case", 16, u"nt authority\\system",
         u"\"C:\\Program Files\\Zorvane\\Host\\zorvanehost.EXE\" --service", ""},
        {"shared process", 32, u"LocalSystem", u"\"C:\\P\\ZorvaneHost.exe\" --service", identity},
        {"other account", 16, u"NT AUTHORITY\\LocalService", u"\"C:\\P\\ZorvaneHost.exe\" --service", identity},
        {"unquoted", 16, u"LocalSystem", u"C:\\P\\ZorvaneHost.exe --service", executable},
        {"extra argument", 16, u"LocalSystem", u"\"C:\\P\\ZorvaneHost.exe\" --service --qa", executable},
        {"relative", 16, u"LocalSystem", u"\"P\\ZorvaneHost.exe\" --service", executable},
        {"dot dot", 16, u"LocalSystem", u"\"C:\\P\\..\\ZorvaneHost.exe\" --service", executable},
        {"double separator", 16, u"LocalSystem", u"\"C:\\P\\\\ZorvaneHost.exe\" --service", executable},
        {"forward slash", 16, u"LocalSystem", u"\"C:/P/ZorvaneHost.exe\" --service", executable},
        {"other program", 16, u"LocalSystem", u"\"C:\\P\\Other.exe\" --service", executable},
        {"quote inside", 16, u"LocalSystem", u"\"C:\\P\\\"ZorvaneHost.exe\" --service", executable},
        {"line feed", 16, u"LocalSystem", u"\"C:\\P\n\\ZorvaneHost.exe\" --service", executable},
        {"UNC", 16, u"LocalSystem", u"\"\\\\server\\share\\ZorvaneHost.exe\" --service", executable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.type, c.account, c.line), c.error);
    }
    EXPECT_EQ(serviceExecutableFromConfig(16, u"LocalSystem", u"\"C:\\P\\ZorvaneHost.exe\" --service"),
              u"C:\\P\\ZorvaneHost.exe");
}

}  // namespace
}  // namespace host
