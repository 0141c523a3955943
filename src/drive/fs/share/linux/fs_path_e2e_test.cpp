// The WinFsp path end to end on the simulated machine, tried as a new user would: WinFsp
// "installed" (its InstallDir in the simulated registry), a drive session that asks for the
// file-system path against the Python drive client (tools/drive_peer.py), the real relay link,
// request table and file-system bridge, and the real "ZorvaneHost --drive-fs" in alice's
// session. An outside client (tools/winfsp_volume.py) works through the mounted volume, and
// the client's folder is the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "drive/drive_link.h"
#include "drive/drive_redirection.h"
#include "drive/drive_testing.h"
#include "drive/fs/winfsp_mounter.h"
#include "drive/helpers/user_helper.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "transport/linux/loopback_broker_testing.h"
#include "winfsp/winfsp_install.h"

namespace host::drive {
namespace {

using host::testing::fileText;

constexpr char kHostToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";

// A mounter for the WebClient path that must not be needed.
class NoWebClient : public Mounter {
public:
    std::string prepare() override { return "drive_webclient_unavailable"; }
    bool oldLimit() override { return false; }
    bool sweep(std::uint32_t) override { return true; }
    std::vector<MountOutcome> map(std::uint32_t, std::uint16_t, const std::vector<MountShare>& shares) override {
        std::vector<MountOutcome> out;
        for (const MountShare& s : shares) out.push_back({s.token, "", "drive_webclient_unavailable", 0});
        return out;
    }
    std::string open(std::uint32_t, std::uint16_t, const std::string&) override { return "drive_open_failed"; }
    std::vector<std::string> unmap(std::uint32_t, const std::vector<std::string>&) override { return {}; }
};

// A file's content as its size and a digest, so that a difference prints short.
std::string summary(const std::string& bytes) {
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

// Every file below `folder` with its summary ("name/" for a folder).
std::map<std::string, std::string> tree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(entry.path(), folder).generic_string();
        if (entry.is_directory())
            files[name + "/"] = "";
        else
            files[name] = summary(fileText(entry.path()));
    }
    return files;
}

class FsPathE2e : public LinuxRootTest {
protected:
    void SetUp() override {
        root.writeFile("machine/sessions.json",
                       R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
                       R"({"id":1,"state":"active","userName":"alice","console":true}]})");
        // WinFsp as its installer leaves it: the install folder in the registry and the DLL in it.
        root.writeFile("WinFsp/bin/winfsp-x64.dll", "");
        writeSimulatedRegistryValue("HKLM\\SOFTWARE\\WOW6432Node\\WinFsp", "InstallDir", "REG_SZ",
                                    Json((root.path() / "WinFsp").string()));
        std::filesystem::create_directories(shares / "docs");
        std::filesystem::create_directories(shares / "pics");
        peer = std::make_unique<host::testing::LoopbackBroker>(
            "drive_peer.py", std::vector<std::string>{"--root", shares.string(), "--log", log.string(), "--lifetime",
                                                      "900", "--script", kTwoShares});
        const UserHelperStarter start =
            platformUserHelperStarter((std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost").u16string());
        fs::WinFspMounter::Options options;
        options.launcher = [start](std::uint32_t session) -> std::shared_ptr<fs::UserProcess> {
            return startDriveFileSystemProcess(session, u"--drive-fs", start);
        };
        options.isInstalled = [] { return zorvane::winfsp::isWinFspInstalled(); };
        options.events = events.sink();
        RedirectionEnvironment environment = nativeRedirectionEnvironment();
        environment.events = events.sink();
        redirection = std::make_unique<Redirection>(std::make_unique<ChannelLink>(), std::make_unique<NoWebClient>(),
                                                    kRequestTimeoutMs,
                                                    std::make_unique<fs::WinFspMounter>(std::move(options)),
                                                    std::move(environment));
    }
    void TearDown() override { redirection.reset(); }

    // A session of the test broker's client that asks for the file-system path.
    void startSession() {
        Credentials c;
        c.origin = toWide(peer->origin());
        c.httpConsentOrigin = c.origin;
        c.token = kHostToken;
        redirection->start(c, "s1", "ws://127.0.0.1:" + std::to_string(peer->port()) + "/api/v1/hosts/sessions/s1/drive",
                           1, true);
    }

    int tool(const std::string& letter, const std::string& arguments, std::string* out = nullptr) {
        const std::string command = "/usr/bin/python3 " + std::string(ZORVANE_SOURCE_DIR) +
                                    "/tools/winfsp_volume.py --root " + root.path().string() + " --letter " + letter +
                                    " " + arguments;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        char buffer[4096];
        std::string text;
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
        if (out != nullptr) *out = text;
        return ::pclose(pipe);
    }
    std::string eventLines() {
        std::string text;
        for (const std::string& line : events.lines()) text += line + "\n";
        return text;
    }
    bool logged(const std::string& needle) {
        return testing::eventually([&] { return fileText(log).find(needle) != std::string::npos; });
    }

    static constexpr char kTwoShares[] =
        R"({"shares":[{"id":"docs","name":"Documents"},{"id":"pics","name":"Pictures","readOnly":true}]})";
    const std::filesystem::path shares = root.path() / "client";
    const std::filesystem::path log = root.path() / "drive.jsonl";
    testing::EventLog events;
    std::unique_ptr<host::testing::LoopbackBroker> peer;
    std::unique_ptr<Redirection> redirection;
};

TEST_F(FsPathE2e, BothSharesAreMountedAndAVolumeClientsWorkLandsInTheClientsFolder) {
    ASSERT_NE(peer->port(), 0);
    for (int i = 0; i < 600; ++i)
        std::ofstream(shares / "docs" / ("f" + std::to_string(1000 + i) + ".txt")) << i;
    startSession();
    ASSERT_TRUE(logged(R"({\"type\":\"drive.mounted\",\"shares\":[{\"id\":\"docs\",\"state\":\"mapped\",\"letter\":\"D\"},)"
                       R"({\"id\":\"pics\",\"state\":\"mapped\",\"letter\":\"E\"}]})"))
        << fileText(log) << eventLines();
    std::map<std::string, std::string> expected = tree(shares / "docs");

    ASSERT_EQ(tool("D", "mkdir '\\new'"), 0);
    expected["new/"] = "";
    std::mt19937_64 random(48);
    std::string big(5 * 1048576, '\0');
    for (char& ch : big) ch = static_cast<char>(random() & 0xFF);
    const auto up = root.path() / "up.bin";
    std::ofstream(up, std::ios::binary) << big;
    ASSERT_EQ(tool("D", "put " + up.string() + " '\\new\\big.bin'"), 0);
    const auto back = root.path() / "back.bin";
    ASSERT_EQ(tool("D", "get '\\new\\big.bin' " + back.string()), 0);
    EXPECT_EQ(fileText(back), big);
    ASSERT_EQ(tool("D", "rename '\\new\\big.bin' '\\new\\moved.bin'"), 0);
    expected["new/moved.bin"] = summary(big);
    std::string listed;
    ASSERT_EQ(tool("D", "list '\\'", &listed), 0);
    for (int i = 0; i < 600; i += 150)
        EXPECT_NE(listed.find("\"f" + std::to_string(1000 + i) + ".txt\""), std::string::npos) << i;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 600);  // 600 files and the new folder
    ASSERT_EQ(tool("D", "delete '\\f1000.txt'"), 0);
    expected.erase("f1000.txt");
    // The read-only share refuses: nothing reaches the client's folder.
    const auto small = root.path() / "small.txt";
    std::ofstream(small) << "no";
    EXPECT_NE(tool("E", "put " + small.string() + " '\\x.txt'"), 0);
    EXPECT_FALSE(std::filesystem::exists(shares / "pics" / "x.txt"));

    EXPECT_EQ(tree(shares / "docs"), expected);

    redirection->stop();
    EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(root.path() / "run" / "winfsp-D.sock"); }));
}

// A folder of more than 20 000 entries lists whole through the volume, in pages that the
// markers of the volume client's calls ask for, in the client's order; names of 250 characters
// make the client's pages shorter to fit its messages.
TEST_F(FsPathE2e, AFolderOfMoreThanTwentyThousandEntriesListsWhole) {
    ASSERT_NE(peer->port(), 0);
    const std::filesystem::path many = shares / "docs" / "many";
    std::filesystem::create_directories(many);
    std::set<std::string> made = {"Zebra.jpg", "a.jpg", "b.jpg"};
    for (int i = 0; i < 25000; ++i) made.insert("p" + std::to_string(100000 + i) + ".jpg");
    for (int i = 0; i < 400; ++i) made.insert("long" + std::string(240, 'x') + std::to_string(100000 + i));
    for (const std::string& name : made) std::ofstream(many / name) << "";
    startSession();
    ASSERT_TRUE(logged(R"(\"state\":\"mapped\",\"letter\":\"D\")")) << fileText(log) << eventLines();
    std::string listed;
    ASSERT_EQ(tool("D", "list '\\many'", &listed), 0);
    std::string expected = "[";
    for (const std::string& name : made) expected += (expected.size() > 1 ? ", \"" : "\"") + name + "\"";
    expected += "]\n";
    EXPECT_EQ(listed.size(), expected.size());
    EXPECT_TRUE(listed == expected) << listed.substr(0, 200);
    EXPECT_FALSE(redirection->ended());
    redirection->stop();
}

// A case-only rename through the volume, asked with replacing as a program may ask it, on this
// client, whose folder tells case apart: where both names stand it is refused and both files stay
// byte for byte; a lone file is renamed.
TEST_F(FsPathE2e, CaseOnlyRenameNeverReplacesAnotherFile) {
    ASSERT_NE(peer->port(), 0);
    std::ofstream(shares / "docs" / "Case.txt") << "upper";
    std::ofstream(shares / "docs" / "case.txt") << "lower";
    std::ofstream(shares / "docs" / "Lone.txt") << "lone";
    startSession();
    ASSERT_TRUE(logged(R"(\"state\":\"mapped\",\"letter\":\"D\")")) << fileText(log) << eventLines();
    EXPECT_NE(tool("D", "rename '\\Case.txt' '\\case.txt'"), 0);
    EXPECT_EQ(fileText(shares / "docs" / "Case.txt"), "upper");
    EXPECT_EQ(fileText(shares / "docs" / "case.txt"), "lower");
    EXPECT_EQ(tool("D", "rename '\\Lone.txt' '\\lone.txt'"), 0);
    EXPECT_FALSE(std::filesystem::exists(shares / "docs" / "Lone.txt"));
    EXPECT_EQ(fileText(shares / "docs" / "lone.txt"), "lone");
    EXPECT_FALSE(redirection->ended());
    redirection->stop();
}

// Names Windows cannot take in a client's folder stay out of the volume's listing; the rest is
// listed and read, the session stays, and the service counts them once for the listing.
TEST_F(FsPathE2e, NamesWindowsCannotTakeAreLeftOutOfTheVolumeAndTheSessionStays) {
    ASSERT_NE(peer->port(), 0);
    for (const char* odd : {"meeting 10:30.txt", "a:b.txt", "CON", "q?.txt", "trailing."}) std::ofstream(shares / "docs" / odd) << "odd";
    std::ofstream(shares / "docs" / "notes.txt") << "kept";
    startSession();
    ASSERT_TRUE(logged(R"(\"state\":\"mapped\",\"letter\":\"D\")")) << fileText(log) << eventLines();
    std::string listed;
    ASSERT_EQ(tool("D", "list '\\'", &listed), 0);
    EXPECT_EQ(listed, "[\"notes.txt\"]\n");
    const auto back = root.path() / "back.txt";
    ASSERT_EQ(tool("D", "get '\\notes.txt' " + back.string()), 0);
    EXPECT_EQ(fileText(back), "kept");
    EXPECT_FALSE(redirection->ended());
    const auto lines = events.lines();
    EXPECT_NE(std::count(lines.begin(), lines.end(), "18:0:6:5:0"), 0) << eventLines();
    for (const std::string& line : lines)
        if (line.rfind("18:", 0) == 0) {
            EXPECT_EQ(line, "18:0:6:5:0");
        }
    redirection->stop();
}

}  // namespace
}  // namespace host::drive
