#include "settings/machine_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

Credentials registration() {
    Credentials c;
    c.origin = u"https://broker.example";
    c.desktopId = "desk-1";
    return c;
}

const std::string kBase = R"({"origin":"https://broker.example","desktopId":"desk-1","rdpEnabled":false,"rdpAllowLan":false)";

TEST(MachineSettings, RewriteKeepsValidCarriedOverMembersAndDropsTheRest) {
    struct Case {
        const char* current;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"null", kBase + "}"},
        {"[]", kBase + "}"},
        {R"({"rdpEnabled":true,"rdpAllowLan":"true"})",
         R"({"origin":"https://broker.example","desktopId":"desk-1","rdpEnabled":true,"rdpAllowLan":false})"},
        {R"({"videoPixelBudget":921600})", kBase + R"(,"videoPixelBudget":921600})"},
        {R"({"videoPixelBudget":2863311530})", kBase + R"(,"videoPixelBudget":2863311530})"},
        {R"({"videoPixelBudget":921599})", kBase + "}"},
        {R"({"videoPixelBudget":2863311531})", kBase + "}"},
        {R"({"videoPixelBudget":1000000.5})", kBase + "}"},
        {R"({"videoPixelBudget":"1000000"})", kBase + "}"},
        {R"({"rdpPort":1})", kBase + R"(,"rdpPort":1})"},
        {R"({"rdpPort":65535})", kBase + R"(,"rdpPort":65535})"},
        {R"({"rdpPort":3389.7})", kBase + R"(,"rdpPort":3389})"},
        {R"({"rdpPort":0})", kBase + "}"},
        {R"({"rdpPort":65536})", kBase + "}"},
        {R"({"rdpPort":-1})", kBase + "}"},
        {R"({"rdpPort":"3389"})", kBase + "}"},
        {R"({"displayManager":"v1"})", kBase + R"(,"displayManager":"v1"})"},
        {R"({"displayManager":"V2"})", kBase + "}"},
        {R"({"displayManager":"v3"})", kBase + "}"},
        {R"({"videoPixelBudget":921600,"displayManager":"v2","rdpPort":3389})",
         kBase + R"(,"rdpPort":3389,"displayManager":"v2","videoPixelBudget":921600})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        EXPECT_EQ(machineSettingsText(registration(), parseControlJson(c.current)), c.written);
    }
}

}  // namespace
}  // namespace host
