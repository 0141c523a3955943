// The simulated WinFsp dispatcher driven by an outside client (tools/winfsp_volume.py), over a
// share file system whose drive client keeps its files in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "drive/fs/share/share_fs.h"
#include "drive/fs/share/winfsp_api.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"

namespace host::drive::fs {
namespace {

int runTool(const std::string& letter, const std::string& arguments, std::string* out = nullptr) {
    const std::string command = "/usr/bin/python3 " + std::string(ZORVANE_SOURCE_DIR) +
                                "/tools/winfsp_volume.py --root " + std::string(std::getenv("ZORVANE_LINUX_ROOT")) +
                                " --letter " + letter + " " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::string text;
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (out != nullptr) *out = text;
    return status;
}

MountOptions options(const std::string& token) {
    MountOptions o;
    o.share = "s1";
    o.token = token;
    o.label = u"Docs";
    o.userSid = u"S-1-5-21-1-2-3-1001";
    return o;
}

class SimulatedWinFsp : public LinuxRootTest {
protected:
    WinFspApi api = simulatedWinFspApi();
    webdav::testing::FakeDrive drive;
};

TEST_F(SimulatedWinFsp, AClientCreatesWritesReadsRenamesListsAndDeletesThroughTheVolume) {
    for (int i = 0; i < 600; ++i) drive.put("many/f" + std::to_string(1000 + i) + ".txt", "x");
    drive.mkdir("many");
    ShareFs fs(api, drive, options("tok1"));
    std::u16string letter;
    ASSERT_EQ(fs.mount(letter), 0u);
    ASSERT_EQ(letter, u"D");
    EXPECT_TRUE(std::filesystem::exists(root.path() / "run" / "winfsp-D.sock"));
    EXPECT_EQ(fs.volumeName(), u"\\Device\\Volume{tok1}");

    ASSERT_EQ(runTool("D", "mkdir '\\docs'"), 0);
    EXPECT_TRUE(drive.node("docs")->dir);
    std::string big(5 * 1048576 + 123, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 12));
    const auto local = root.path() / "big.bin";
    std::ofstream(local, std::ios::binary) << big;
    ASSERT_EQ(runTool("D", "put " + local.string() + " '\\docs\\big.bin'"), 0);
    EXPECT_EQ(drive.node("docs/big.bin")->bytes, big);
    const auto back = root.path() / "back.bin";
    ASSERT_EQ(runTool("D", "get '\\docs\\big.bin' " + back.string()), 0);
    std::ifstream in(back, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
    ASSERT_EQ(runTool("D", "rename '\\docs\\big.bin' '\\docs\\moved.bin'"), 0);
    EXPECT_FALSE(drive.node("docs/big.bin"));
    EXPECT_EQ(drive.node("docs/moved.bin")->bytes.size(), big.size());
    std::string listed;
    ASSERT_EQ(runTool("D", "list '\\many'", &listed), 0);
    EXPECT_NE(listed.find("\"f1000.txt\""), std::string::npos);
    EXPECT_NE(listed.find("\"f1599.txt\""), std::string::npos);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 599);
    ASSERT_EQ(runTool("D", "delete '\\many\\f1000.txt'"), 0);
    EXPECT_FALSE(drive.node("many/f1000.txt"));
    // A folder with files is not deleted.
    EXPECT_NE(runTool("D", "delete '\\many'"), 0);
    EXPECT_TRUE(drive.node("many"));
    std::string volume;
    ASSERT_EQ(runTool("D", "volume", &volume), 0);
    EXPECT_NE(volume.find("\"label\": \"Docs\""), std::string::npos);

    fs.setClosing();
    fs.unmount();
    EXPECT_FALSE(std::filesystem::exists(root.path() / "run" / "winfsp-D.sock"));
    EXPECT_EQ(fs.openHandles(), 0u);
}

// What Windows' I/O sees through the dispatcher when the client fails or the share turns
// read-only: the tool prints the failing step's NTSTATUS.
TEST_F(SimulatedWinFsp, ClientFailuresAndTheReadOnlySwitchReachTheVolumesCallers) {
    drive.put("f.txt", "hello");
    MountOptions o = options("tok1");
    o.label = u"0123456789012345678901234567890123456789";
    ShareFs fs(api, drive, std::move(o));
    std::u16string letter;
    ASSERT_EQ(fs.mount(letter), 0u);
    const std::string d(letter.begin(), letter.end());
    const auto local = root.path() / "local.txt";
    std::ofstream(local) << "changed";
    const std::string back = (root.path() / "back.txt").string();
    struct Case {
        const char* name;
        std::optional<Op> failing;
        const char* error;
        bool readOnly;
        std::string command;
        const char* answer;  // what the tool reports; "" for success
    };
    const Case cases[] = {
        {"open of a missing file", std::nullopt, "", false, "get '\\missing.txt' " + back,
         "open answered 0xC0000034"},
        {"read of a file gone on the client", Op::Read, "drive_not_found", false, "get '\\f.txt' " + back,
         "read answered 0xC0000098"},
        {"read failing on the client", Op::Read, "drive_io_failed", false, "get '\\f.txt' " + back,
         "read answered 0xC00000C4"},
        {"a write on a share switched read-only", std::nullopt, "", true, "put " + local.string() + " '\\f.txt'",
         "open answered 0xC00000A2"},
        {"a read on a share switched read-only", std::nullopt, "", true, "get '\\f.txt' " + back, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs.setReadOnly(c.readOnly);
        if (c.failing)
            drive.answer(*c.failing, [&c](const Request&) {
                Result r;
                r.error = c.error;
                return r;
            });
        std::string out;
        const int status = runTool(d, c.command + " 2>&1", &out);
        EXPECT_EQ(status == 0, std::string(c.answer).empty()) << out;
        EXPECT_NE(out.find(c.answer), std::string::npos) << out;
        if (c.failing) drive.answer(*c.failing, nullptr);
    }
    EXPECT_EQ(drive.node("f.txt")->bytes, "hello");
    std::string volume;
    ASSERT_EQ(runTool(d, "volume", &volume), 0);
    EXPECT_NE(volume.find("\"label\": \"0123456789012345678901234567890\""), std::string::npos) << volume;
    fs.setClosing();
    fs.unmount();
}

// A root under a long temporary folder: the volume's socket path passes what a socket address
// holds, and the outside client still reaches the volume.
TEST_F(SimulatedWinFsp, TheClientReachesAVolumeWhoseSocketPathIsLong) {
    root.deepen(120);
    ASSERT_GT((root.path() / "run" / "winfsp-D.sock").native().size(), 107u);
    drive.put("f.txt", "hello");
    ShareFs fs(api, drive, options("tok1"));
    std::u16string letter;
    ASSERT_EQ(fs.mount(letter), 0u);
    std::string out;
    EXPECT_EQ(runTool(std::string(letter.begin(), letter.end()), "list '\\' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("\"f.txt\""), std::string::npos) << out;
    fs.setClosing();
    fs.unmount();
}

TEST_F(SimulatedWinFsp, EachVolumeTakesTheNextFreeLetter) {
    ShareFs first(api, drive, options("tok1"));
    ShareFs second(api, drive, options("tok2"));
    std::u16string a;
    std::u16string b;
    ASSERT_EQ(first.mount(a), 0u);
    ASSERT_EQ(second.mount(b), 0u);
    EXPECT_EQ(a, u"D");
    EXPECT_EQ(b, u"E");
    first.unmount();
    ShareFs third(api, drive, options("tok3"));
    ASSERT_EQ(third.mount(a), 0u);
    EXPECT_EQ(a, u"D");
}

}  // namespace
}  // namespace host::drive::fs
