#include "foundation/platform/linux/linux_root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Restores the variable whatever a test does to it.
class LinuxRootVariable : public ::testing::Test {
protected:
    void SetUp() override { saved_ = exchangeLinuxRootVariable(std::nullopt); }
    void TearDown() override { exchangeLinuxRootVariable(saved_); }

private:
    std::optional<std::string> saved_;
};

TEST_F(LinuxRootVariable, ResolvesTheRoot) {
    const fs::path cwd = fs::current_path();
    struct Case {
        std::optional<std::string> value;
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, "/var/lib/zorvane-host"},
        {std::string(), "/var/lib/zorvane-host"},
        {std::string("/srv/sim"), "/srv/sim"},
        {std::string("/srv/sim/"), "/srv/sim"},
        {std::string("/srv/./a/../sim"), "/srv/sim"},
        {std::string("relative/sim"), cwd / "relative" / "sim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : std::string("unset"));
        exchangeLinuxRootVariable(c.value);
        EXPECT_EQ(linuxRoot(), c.expected);
    }
}

TEST_F(LinuxRootVariable, LayoutFolders) {
    exchangeLinuxRootVariable(std::string("/r"));
    EXPECT_EQ(linuxHostDataDir(), fs::path("/r/ProgramData/Zorvane/Host"));
    EXPECT_EQ(linuxProgramFilesDir(), fs::path("/r/ProgramFiles/Zorvane/Host"));
    EXPECT_EQ(linuxMachineDir(), fs::path("/r/machine"));
    EXPECT_EQ(linuxRunDir(), fs::path("/r/run"));
    EXPECT_EQ(linuxUserDir("alice"), fs::path("/r/users/alice"));
    EXPECT_EQ(linuxMachineFile("sessions.json"), fs::path("/r/machine/sessions.json"));
    EXPECT_EQ(linuxRunFile("ZorvaneHost.Worker.1"), fs::path("/r/run/ZorvaneHost.Worker.1"));
}

TEST_F(LinuxRootVariable, NamesCannotLeaveTheirFolder) {
    exchangeLinuxRootVariable(std::string("/r"));
    const std::string bad[] = {"", ".", "..", "../etc", "a/b", "/etc", std::string("a\0b", 3)};
    for (const auto& name : bad) {
        SCOPED_TRACE(name);
        EXPECT_THROW(linuxUserDir(name), std::invalid_argument);
        EXPECT_THROW(linuxMachineFile(name), std::invalid_argument);
        EXPECT_THROW(linuxRunFile(name), std::invalid_argument);
    }
    // Dots inside a name are ordinary characters.
    EXPECT_EQ(linuxUserDir("..alice"), fs::path("/r/users/..alice"));
}

TEST_F(LinuxRootVariable, AFailureOnAPathNamesThePathAndWhereTheRootCameFrom) {
    struct Case {
        std::optional<std::string> variable;
        fs::path path;
        int error;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "/var/lib/zorvane-host/ProgramData", EACCES,
         "Step: /var/lib/zorvane-host/ProgramData: Permission denied (ZORVANE_LINUX_ROOT is not set, so the "
         "simulated machine's root is /var/lib/zorvane-host)"},
        {std::string("/r"), "/r/machine/smbios.bin", 0,
         "Step: /r/machine/smbios.bin (the simulated machine's root is ZORVANE_LINUX_ROOT=/r; "
         "tools/simulated_machine.py lays out a machine there)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        exchangeLinuxRootVariable(c.variable);
        EXPECT_EQ(linuxPathError("Step", c.path, c.error), c.expected);
    }
}

TEST(LinuxBindingFailures, NameThePathAndTheRoot) {
    ScopedLinuxRoot root;
    EXPECT_THAT([] { readSimulatedSessions(); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    "Cannot read the simulated session list: " + (root.path() / "machine/sessions.json").string() +
                    ": No such file or directory (the simulated machine's root is ZORVANE_LINUX_ROOT=" +
                    root.path().string() + "; tools/simulated_machine.py lays out a machine there)"));

    // A root that cannot be made: a file stands where one of its folders must go.
    root.writeFile("file", "");
    const std::string blocked = (root.path() / "file" / "root").string();
    const auto outer = exchangeLinuxRootVariable(blocked);
    EXPECT_THAT([] { programDataDirectory(); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    "Windows data directory (0x14): " + blocked + "/ProgramData: Not a directory (the simulated "
                    "machine's root is ZORVANE_LINUX_ROOT=" + blocked + ")"));
    exchangeLinuxRootVariable(outer);
}

TEST(ScopedLinuxRoot, PointsTheVariableAtAPrivateFolderAndCleansUp) {
    const auto outer = exchangeLinuxRootVariable(std::string("/before"));
    fs::path made;
    {
        ScopedLinuxRoot root;
        made = root.path();
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_EQ(linuxRoot(), made);
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);

        root.writeFile("machine/sessions.json", "{}");
        std::ifstream in(linuxMachineFile("sessions.json"));
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "{}");

        // A second root in the same process gets its own folder and gives the first one back.
        {
            ScopedLinuxRoot inner;
            EXPECT_NE(inner.path(), made);
            EXPECT_EQ(linuxRoot(), inner.path());
        }
        EXPECT_EQ(linuxRoot(), made);
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(linuxRoot(), fs::path("/before"));
    exchangeLinuxRootVariable(outer);
}

TEST(ScopedLinuxRoot, ChildProcessesSeeTheRoot) {
    ScopedLinuxRoot root;
    const fs::path out = root.path() / "seen";
    const std::string command = "printf %s \"$ZORVANE_LINUX_ROOT\" > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, root.path().string());
}

// The tools that lay out a machine under a ROOT take an argument that starts with "-" for the
// option it is (help, or a mistyped one), never for a folder to fill.
TEST(SimulatedMachineTools, ARootThatStartsWithADashIsNoFolder) {
    struct Case {
        const char* tool;
        const char* arguments;
        int exitCode;
        const char* out;  // the start of standard output
    };
    const Case cases[] = {
        {"simulated_displays.py", "--help", 0, "usage: simulated_displays.py ROOT"},
        {"simulated_displays.py", "-h", 0, "usage: simulated_displays.py ROOT"},
        {"simulated_displays.py", "-x", 1, ""},
        {"simulated_displays.py", "- --owned-monitor", 1, ""},
        {"simulated_displays.py", "--owned-monitor", 1, ""},
        {"simulated_machine.py", "--help", 0, "usage: tools/simulated_machine.py"},
        {"simulated_machine.py", "-", 2, ""},
        {"print_spooler.py", "- file", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
        ScopedLinuxRoot here;
        const fs::path work = here.path() / "work";
        fs::create_directories(work);
        const std::string command = "cd '" + work.string() + "' && ZORVANE_LINUX_ROOT= python3 '" +
                                    std::string(ZORVANE_SOURCE_DIR) + "/tools/" + c.tool + "' " + c.arguments +
                                    " >'" + (here.path() / "out").string() + "' 2>/dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        std::ifstream in(here.path() / "out");
        const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(out.substr(0, std::string(c.out).size()), c.out);
        EXPECT_TRUE(fs::is_empty(work)) << "nothing is laid out in the working folder";
    }
}

}  // namespace
}  // namespace host
