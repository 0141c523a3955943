// The simulated WinFsp dispatcher driven by an outside client (tools/winfsp_volume.py), over a
// share file system whose drive client keeps its files in memory.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
#include "foundation/time/wait_testing.h"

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

// The address of the volume's socket (a short path: the test's root is not deepened).
sockaddr_un volumeAddress(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    return address;
}

// A program's connection to the mounted volume, as a program opening a file makes one: -1 when
// it cannot be made.
int connectToVolume(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_un address = volumeAddress(socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The volume's answer to one "volume" line on the connection, within 10 s; empty without one.
std::string volumeAnswer(int fd) {
    const std::string line = "{\"id\":7,\"op\":\"volume\"}\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
    std::string answer;
    char buffer[4096];
    while (answer.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return {};
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find('\n'));
}

std::size_t entriesIn(const char* folder) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.exists() ? 1 : 0;
    return n;
}

// Programs that each open the volume, ask and go, one after another, as a session's programs
// do for hours: what each held (its descriptor, its reader) goes with it, and the volume answers
// the last as the first.
TEST_F(SimulatedWinFsp, ProgramsOneAfterAnotherLeaveNothingHeldOnceGone) {
    ShareFs fs(api, drive, options("tok1"));
    std::u16string letter;
    ASSERT_EQ(fs.mount(letter), 0u);
    const std::filesystem::path socket = root.path() / "run" / "winfsp-D.sock";
    const auto ask = [&] {
        const int fd = connectToVolume(socket);
        const std::string answer = fd < 0 ? std::string() : volumeAnswer(fd);
        if (fd >= 0) ::close(fd);
        return answer.rfind("{\"id\":7,\"status\":0,", 0) == 0;
    };
    ASSERT_TRUE(ask());
    const std::size_t descriptors = entriesIn("/proc/self/fd");
    const std::size_t tasks = entriesIn("/proc/self/task");
    int answered = 0;
    for (int program = 0; program < 1100; ++program) answered += ask() ? 1 : 0;
    EXPECT_EQ(answered, 1100) << "every program is answered";
    // The last programs' readers end as their connections close; one more program reaps them.
    EXPECT_TRUE(testing::eventually([&] {
        ask();
        return entriesIn("/proc/self/fd") <= descriptors + 1 && entriesIn("/proc/self/task") <= tasks + 1;
    })) << entriesIn("/proc/self/fd") << " descriptors (" << descriptors << " before), "
        << entriesIn("/proc/self/task") << " tasks (" << tasks << " before)";
    fs.setClosing();
    fs.unmount();
}

// A program that connects while the process has no descriptor left is taken once descriptors
// are back: the volume keeps accepting after a refused accept, where it once stopped for good.
TEST_F(SimulatedWinFsp, AConnectionRefusedForWantOfDescriptorsIsTakenOnceTheyAreBack) {
    ShareFs fs(api, drive, options("tok1"));
    std::u16string letter;
    ASSERT_EQ(fs.mount(letter), 0u);
    const std::filesystem::path socket = root.path() / "run" / "winfsp-D.sock";
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const sockaddr_un address = volumeAddress(socket);
    const std::uint64_t refusedBefore = simulatedVolumeRefusedAccepts();
    {
        // No descriptor above the highest now open: the volume's accept of this connection fails.
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        const int probe = ::dup(0);
        ASSERT_GE(probe, 0);
        ::close(probe);
        rlimit lowered = before;
        lowered.rlim_cur = static_cast<rlim_t>(probe);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        struct Restore {
            const rlimit& limit;
            ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } restore{before};
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(testing::eventually([&] { return simulatedVolumeRefusedAccepts() > refusedBefore; }))
            << "the volume tried and the system refused";
    }
    const std::string answer = volumeAnswer(client);
    EXPECT_EQ(answer.rfind("{\"id\":7,\"status\":0,", 0), 0u) << "answered once descriptors were back: " << answer;
    ::close(client);
    fs.setClosing();
    fs.unmount();
}

}  // namespace
}  // namespace host::drive::fs
