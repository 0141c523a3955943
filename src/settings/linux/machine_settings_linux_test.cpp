#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/files/data_dir.h"

#include "foundation/platform/linux_root_testing.h"
#include "settings/machine_settings.h"

namespace host {
namespace {

TEST(MachineSettingsFile, AbsentFileReadsAsNull) {
    ScopedLinuxRoot machine;
    EXPECT_TRUE(readMachineSettings().isNull());
    machine.writeFile("ProgramData/Zorvane/Host/settings.json", "[]");
    EXPECT_TRUE(readMachineSettings().isArray());
}

Credentials settingsRegistration() {
    Credentials c;
    c.origin = u"https://broker.example";
    c.hostId = "host-1";
    c.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
    c.desktopId = "desk-1";
    return c;
}

std::string settingsFileText(const ScopedLinuxRoot& machine) {
    std::ifstream in(machine.path() / "ProgramData/Zorvane/Host/settings.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A damaged file is refused by its readers with the parser's failure, and an administrator's
// save replaces it; an untrusted one stays refused and untouched, damaged or not.
TEST(MachineSettingsFile, AnAdministratorsSaveReplacesADamagedFileButNeverAnUntrustedOne) {
    struct Case {
        const char* name;
        std::string content;
        bool trusted;
        bool beyondBounds;
    };
    const std::vector<Case> cases = {
        {"cut short", R"({"origin":"https://old.example","rdpPort":33)", true, false},
        {"a byte-order mark", std::string("\xEF\xBB\xBF{}", 5), true, false},
        {"trailing text", R"({"origin":"https://old.example"}})", true, false},
        {"nested too deep", std::string(18, '[') + std::string(18, ']'), true, true},
        {"too long", std::string(kControlJsonMaxBytes + 1, ' '), true, true},
        {"untrusted and damaged", "{", false, false},
        {"untrusted and sound", R"({"origin":"https://old.example"})", false, false},
    };
    const Credentials registration = settingsRegistration();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLinuxRoot machine;
        ensureHostDataDirectories();
        machine.writeFile("ProgramData/Zorvane/Host/settings.json", c.content);
        const std::filesystem::path file = machine.path() / "ProgramData/Zorvane/Host/settings.json";
        std::filesystem::permissions(file, c.trusted ? std::filesystem::perms(0644) : std::filesystem::perms(0666));
        try {
            readMachineSettings();
            ADD_FAILURE() << "read";
        } catch (const DamagedMachineSettings& failure) {
            EXPECT_TRUE(c.trusted);
            EXPECT_EQ(failure.beyondBounds, c.beyondBounds) << failure.what();
        } catch (const std::runtime_error& failure) {
            EXPECT_FALSE(c.trusted);
            EXPECT_STREQ(failure.what(), "Host machine settings permissions need administrator repair");
        }
        if (c.trusted) {
            ASSERT_NO_THROW(saveMachineSettings(registration));
            EXPECT_EQ(settingsFileText(machine), machineSettingsText(registration, Json())) << "nothing carried over";
            const Json saved = readMachineSettings();
            EXPECT_EQ(jsonString(&jsonMember(&saved, "desktopId")), "desk-1");
        } else {
            EXPECT_THROW(saveMachineSettings(registration), std::runtime_error);
            EXPECT_EQ(settingsFileText(machine), c.content);
        }
    }
}

}  // namespace
}  // namespace host
