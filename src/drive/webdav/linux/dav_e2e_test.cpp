// A drive session end to end in one process: the real relay link to the Python drive client
// (tools/drive_peer.py, which serves a temporary folder behind a loopback broker), the session's
// request table and its loopback WebDAV server, and outside WebDAV clients on the share's URL:
// curl, litmus, cadaver and rclone, each run as the simulated machine's WebClient redirector.
// What lands in (and comes from) the client's folder is the truth, not this tree's HTTP or drive
// code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <sys/socket.h>

#include "drive/drive_link.h"
#include "drive/drive_redirection.h"
#include "drive/drive_testing.h"
#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "drive/webdav/dav_text.h"
#include "drive/webdav/linux/redirector_testing.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host::drive::webdav {
namespace {

using host::testing::fileText;

using namespace std::chrono_literals;
using host::testing::LoopbackBroker;

constexpr char kHostToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";

// The WebClient mounter's part as a test sees it: it learns the server's port and each share's
// token, gives letters from D up, and takes them away again.
class UrlMounter : public Mounter {
public:
    std::string prepare() override { return {}; }
    bool oldLimit() override { return false; }
    bool sweep(std::uint32_t) override { return true; }
    std::vector<MountOutcome> map(std::uint32_t, std::uint16_t port, const std::vector<MountShare>& shares) override {
        std::lock_guard guard(lock);
        this->port = port;
        std::vector<MountOutcome> out;
        for (const MountShare& s : shares) {
            tokens[s.label] = s.token;
            out.push_back({s.token, std::string(1, static_cast<char>('D' + tokens.size() - 1)), "", 0});
        }
        return out;
    }
    std::string open(std::uint32_t, std::uint16_t, const std::string&) override { return "drive_open_failed"; }
    std::vector<std::string> unmap(std::uint32_t, const std::vector<std::string>& gone) override {
        std::lock_guard guard(lock);
        unmapped += gone.size();
        return {};
    }

    std::mutex lock;
    std::uint16_t port = 0;
    std::map<std::string, std::string> tokens;  // share name -> token
    std::size_t unmapped = 0;
};

std::filesystem::path freshFolder(const std::string& name) {
    static std::mt19937_64 random{std::random_device{}()};
    const std::filesystem::path p =
        std::filesystem::path(::testing::TempDir()) / (name + "-" + std::to_string(random() % 1000000000));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

void writeRandomFile(const std::filesystem::path& p, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    std::ofstream(p, std::ios::binary) << bytes;
}

bool installed(const char* program) { return std::filesystem::exists(program); }

// An outside program as the redirector the server serves.
ProgramRun redirector(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input = {}, std::chrono::milliseconds timeout = 120s) {
    return runProgram("/usr/bin/python3", testing::asRedirector(program, arguments), input, timeout);
}

ProgramRun curl(const std::vector<std::string>& arguments) {
    std::vector<std::string> a = {"-sS"};
    a.insert(a.end(), arguments.begin(), arguments.end());
    return redirector("/usr/bin/curl", a);
}

constexpr char kTwoShares[] =
    R"({"shares":[{"id":"docs","name":"Documents"},{"id":"pics","name":"Pictures","readOnly":true}]})";

// One drive session against the Python client playing `script` (tools/drive_peer.py).
struct PeerSession {
    explicit PeerSession(const std::string& script, std::int64_t timeoutMs = kRequestTimeoutMs)
        : peer("drive_peer.py", {"--root", (folder / "shares").string(), "--log", log.string(), "--lifetime", "900",
                                 "--script", script}) {
        testing::installSimulatedWebClient();
        auto m = std::make_unique<UrlMounter>();
        mounter = m.get();
        RedirectionEnvironment environment = nativeRedirectionEnvironment();
        environment.events = events.sink();
        // The server's own events (a listing's left-out names) to the same log; its clock for
        // upload temporaries runs ahead of the steady clock by what a test adds.
        environment.server = [sink = events.sink(), ahead = uploadClockAhead](
                                 Backend& requests, std::int64_t timeout) -> std::unique_ptr<DavServer> {
            DavListenerOptions options;
            options.uploadClockMs = [ahead] { return steadyMilliseconds() + ahead->load(); };
            return std::make_unique<LoopbackDavServer>(requests, timeout, options, sharedLoopbackSocketAccess(),
                                                       sharedDavPlatformAccess(), sharedCryptoAccess(), sink);
        };
        redirection = std::make_unique<Redirection>(std::make_unique<ChannelLink>(), std::move(m), timeoutMs, nullptr,
                                                    std::move(environment));
    }
    ~PeerSession() {
        redirection->stop();
        std::filesystem::remove_all(folder);
    }
    void start() {
        Credentials c;
        c.origin = toWide(peer.origin());
        c.httpConsentOrigin = c.origin;
        c.token = kHostToken;
        redirection->start(c, "s1", "ws://127.0.0.1:" + std::to_string(peer.port()) + "/api/v1/hosts/sessions/s1/drive", 1,
                           false);
    }
    // Waits until `count` shares are mapped; then url() gives their WebDAV addresses.
    bool mapped(std::size_t count) {
        return drive::testing::eventually([&] {
            const auto shares = redirection->shares();
            return shares.size() == count && std::all_of(shares.begin(), shares.end(), [](const auto& s) {
                       return s.second.state == DriveShareState::Mapped;
                   });
        });
    }
    std::string url(const std::string& shareName) {
        std::lock_guard guard(mounter->lock);
        return "http://127.0.0.1:" + std::to_string(mounter->port) + "/" + mounter->tokens.at(shareName) + "/";
    }
    std::uint16_t port() {
        std::lock_guard guard(mounter->lock);
        return mounter->port;
    }
    bool logged(const std::string& needle) {
        return drive::testing::eventually([&] { return fileText(log).find(needle) != std::string::npos; });
    }

    // Milliseconds the server's upload clock runs ahead of the steady clock.
    const std::shared_ptr<std::atomic<std::uint64_t>> uploadClockAhead = std::make_shared<std::atomic<std::uint64_t>>(0);
    ScopedLinuxRoot root;  // the simulated machine with its WebClient service
    const std::filesystem::path folder = freshFolder("drive-peer");
    const std::filesystem::path log = folder / "drive.jsonl";
    LoopbackBroker peer;
    drive::testing::EventLog events;
    UrlMounter* mounter = nullptr;
    std::unique_ptr<Redirection> redirection;
};

// Two shares: "docs" (folder docs) and the read-only "pics" (folder pics).
class DrivePeerE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(session.peer.port(), 0);
        session.start();
        ASSERT_TRUE(session.mapped(2)) << fileText(session.log);
        docs = session.url("Documents");
        pics = session.url("Pictures");
        // As a new user would find it: the share's WebDAV address.
        std::cout << "WebDAV URL of the share \"Documents\": " << docs << std::endl;
    }
    bool peerLogged(const std::string& needle) { return session.logged(needle); }

    PeerSession session{kTwoShares};
    const std::filesystem::path& folder = session.folder;
    UrlMounter*& mounter = session.mounter;
    std::unique_ptr<Redirection>& redirection = session.redirection;
    std::string docs, pics;
};

TEST_F(DrivePeerE2e, BothSharesMappedAndFiveMebibytesRoundTripThroughTheClientsFolder) {
    EXPECT_TRUE(peerLogged(R"({\"type\":\"drive.mounted\",\"shares\":[{\"id\":\"docs\",\"state\":\"mapped\",\"letter\":\"D\"},{\"id\":\"pics\",\"state\":\"mapped\",\"letter\":\"E\"}]})"));
    const std::filesystem::path up = folder / "up.bin";
    const std::filesystem::path back = folder / "back.bin";
    writeRandomFile(up, 5 * 1024 * 1024, 46);
    const ProgramRun put = curl({"-o", "/dev/null", "-w", "%{http_code}", "-T", up.string(), docs + "big.bin"});
    EXPECT_EQ(put.out, "201") << put.err;
    EXPECT_EQ(fileText(folder / "shares/docs/big.bin"), fileText(up)) << "the client's folder holds the upload";
    const ProgramRun get = curl({"-o", back.string(), "-w", "%{http_code}", docs + "big.bin"});
    EXPECT_EQ(get.out, "200") << get.err;
    EXPECT_EQ(fileText(back), fileText(up));
    // The read-only share refuses in the service: nothing reaches the client's folder.
    const ProgramRun refused = curl({"-o", "/dev/null", "-w", "%{http_code}", "-T", up.string(), pics + "big.bin"});
    EXPECT_EQ(refused.out, "403") << refused.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "shares/pics/big.bin"));
    // Another local process on the same URLs: closed unread, nothing read or written.
    const ProgramRun other = runProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", docs + "big.bin"});
    EXPECT_EQ(other.out, "000");
    // An empty reply (52), or the reset of a close with the request unread (56).
    EXPECT_TRUE(other.exitCode == 52 || other.exitCode == 56) << other.exitCode << " " << other.err;
    const ProgramRun otherPut =
        runProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-T", up.string(), docs + "other.bin"});
    EXPECT_EQ(otherPut.out, "000");
    EXPECT_FALSE(std::filesystem::exists(folder / "shares/docs/other.bin"));

    redirection->stop();
    EXPECT_TRUE(peerLogged(R"("event": "closed")"));
    std::lock_guard guard(mounter->lock);
    EXPECT_EQ(mounter->unmapped, 2u);
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", docs}).out, "000") << "the server stopped listening";
}

// The failures of one litmus suite, as "suite:number name" (a name may repeat in a suite). A
// test's line is redrawn after a carriage return, and its verdict may follow warning lines.
std::set<std::string> litmusFailures(const std::string& suite, const std::string& out) {
    std::set<std::string> failed;
    std::istringstream lines(out);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        if (const auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
        const auto start = line.find_first_not_of(' ');
        const auto dot = line.find(". ");
        if (start != std::string::npos && dot != std::string::npos && dot > start &&
            line.find_first_not_of("0123456789", start) == dot) {
            const std::string rest = line.substr(dot + 2);
            current = line.substr(start, dot - start) + " " + rest.substr(0, rest.find_first_of(". "));
        }
        if (line.find(" FAIL") != std::string::npos && !current.empty()) failed.insert(suite + ":" + current);
    }
    return failed;
}

// COPY (501 by design), dead properties and real locks are out of scope: their failures are
// committed, and any change of that set, either way, fails the test. DELETE takes one drive
// request, so a collection that still holds files stays: each suite gets a folder of its own.
TEST_F(DrivePeerE2e, LitmusPassesBasicAndFailsOnlyTheCommittedTests) {
    if (!installed("/usr/bin/litmus")) GTEST_SKIP() << "Debian's litmus is not installed";
    std::set<std::string> failed;
    std::string said;
    for (const char* suite : {"basic", "copymove", "props", "locks"}) {
        std::filesystem::create_directories(folder / "shares/docs" / suite);
        // litmus leaves its logs in the folder it runs in. Its script runs one program per suite,
        // the client that talks to the server: that program is the redirector here, started as
        // the script would start it.
        const ProgramRun run = runProgram(
            "/bin/sh", {"-c", "cd \"$0\" && exec $3/usr/libexec/litmus/$1 --htdocs /usr/share/litmus/htdocs \"$2\"",
                        folder.string(), suite, docs + suite + "/", testing::asRedirectorCommand()},
            {}, 300s);
        ASSERT_TRUE(run.started);
        EXPECT_NE(run.out.find("<- summary for `" + std::string(suite) + "'"), std::string::npos) << run.out;
        failed.merge(litmusFailures(suite, run.out));
        said += run.out;
    }
    std::set<std::string> expected;
    std::ifstream committed(std::string(ZORVANE_SOURCE_DIR) + "/src/drive/webdav/linux/litmus_expected_failures.txt");
    for (std::string line; std::getline(committed, line);)
        if (!line.empty() && line[0] != '#') expected.insert(line);
    ASSERT_FALSE(expected.empty());
    for (const std::string& f : failed) EXPECT_NE(f.rfind("basic:", 0), 0u) << f << "\n" << said;
    EXPECT_EQ(failed, expected) << said;
}

TEST_F(DrivePeerE2e, CadaverWorksOnOneConnection) {
    if (!installed("/usr/bin/cadaver")) GTEST_SKIP() << "Debian's cadaver is not installed";
    const std::filesystem::path local = folder / "local.txt";
    const std::filesystem::path fetched = folder / "fetched.txt";
    std::ofstream(local) << "cadaver was here\n";
    const std::string script = "mkcol box\nput " + local.string() + " box/one.txt\nls box\nmv box/one.txt box/two.txt\n"
                               "get box/two.txt " + fetched.string() + "\npropget box/two.txt\nrm box/two.txt\nls box\nquit\n";
    const ProgramRun run = redirector("/usr/bin/cadaver", {"-t", docs}, script, 120s);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(fileText(fetched), "cadaver was here\n") << run.out << run.err;
    EXPECT_TRUE(std::filesystem::is_directory(folder / "shares/docs/box"));
    EXPECT_FALSE(std::filesystem::exists(folder / "shares/docs/box/one.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "shares/docs/box/two.txt")) << run.out;
    EXPECT_EQ(run.out.find("failed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("one.txt"), std::string::npos) << "the listing named the upload\n" << run.out;
    EXPECT_NE(run.out.find("getcontentlength"), std::string::npos) << run.out;
}

TEST_F(DrivePeerE2e, RcloneCheckDownloadsWhatItCopied) {
    if (!installed("/usr/bin/rclone")) GTEST_SKIP() << "Debian's rclone is not installed";
    const std::filesystem::path local = folder / "tree";
    std::filesystem::create_directories(local / "many");
    writeRandomFile(local / "first.bin", 5 * 1024 * 1024, 1);
    writeRandomFile(local / "second.bin", 5 * 1024 * 1024, 2);
    for (int i = 0; i < 600; ++i) std::ofstream(local / "many" / ("entry-" + std::to_string(i) + ".txt")) << i << '\n';
    const std::vector<std::string> remote = {"--config", "/dev/null", "--webdav-url", docs, "--webdav-vendor", "other"};
    std::vector<std::string> copy = {"copy", local.string(), ":webdav:tree"};
    copy.insert(copy.end(), remote.begin(), remote.end());
    const ProgramRun copied = redirector("/usr/bin/rclone", copy, {}, 300s);
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    std::vector<std::string> check = {"check", "--download", local.string(), ":webdav:tree"};
    check.insert(check.end(), remote.begin(), remote.end());
    const ProgramRun checked = redirector("/usr/bin/rclone", check, {}, 300s);
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_NE(checked.err.find("0 differences found"), std::string::npos) << checked.err;
    EXPECT_NE(checked.err.find("602 matching files"), std::string::npos) << checked.err;
    EXPECT_EQ(fileText(folder / "shares/docs/tree/second.bin"), fileText(local / "second.bin"));
}

std::vector<std::string> rclone(const std::string& url, std::vector<std::string> arguments, ProgramRun* run = nullptr) {
    arguments.insert(arguments.end(), {"--config", "/dev/null", "--webdav-url", url, "--webdav-vendor", "other",
                                       "--low-level-retries", "1", "--retries", "1", "--timeout", "60s"});
    const ProgramRun done = redirector("/usr/bin/rclone", arguments, {}, 300s);
    if (run != nullptr) *run = done;
    std::vector<std::string> lines;
    std::istringstream text(done.out);
    for (std::string line; std::getline(text, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The temporary upload names in a client folder.
std::vector<std::string> uploadNames(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (isUploadName(entry.path().filename().string())) found.push_back(entry.path().filename().string());
    return found;
}

// Files on the client whose names Windows cannot take stay out of the listing; the rest of the
// folder is listed, reads go on and the session stays.
TEST_F(DrivePeerE2e, NamesWindowsCannotTakeAreLeftOutAndTheSessionStays) {
    if (!installed("/usr/bin/rclone")) GTEST_SKIP() << "Debian's rclone is not installed";
    const std::filesystem::path client = folder / "shares/docs";
    for (const char* odd : {"meeting 10:30.txt", "a:b.txt", "CON", "q?.txt", "trailing."}) std::ofstream(client / odd) << "odd";
    std::ofstream(client / "notes.txt") << "kept\n";
    std::ofstream(client / "zeta.txt") << "last\n";
    std::filesystem::create_directories(client / "sub");
    EXPECT_EQ(curl({docs + "notes.txt"}).out, "kept\n");
    ProgramRun listed;
    EXPECT_EQ(rclone(docs, {"lsf", ":webdav:"}, &listed), (std::vector<std::string>{"notes.txt", "sub/", "zeta.txt"}))
        << listed.err;
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(curl({docs + "notes.txt"}).out, "kept\n") << "a read after the listing";
    EXPECT_FALSE(redirection->ended());
    const auto lines = session.events.lines();
    EXPECT_NE(std::count(lines.begin(), lines.end(), "18:0:8:5:0"), 0) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) EXPECT_NE(line.rfind("5:", 0), 0u) << "no end: " << line;
}

// Names that are no Unicode reach the host as lone surrogate escapes: a Latin-1 file name in the
// client's folder ("caf\xe9.txt", which Python lists as "caf\udce9.txt") and a lone "\ud800" the
// client sends beside it. Each is left out and counted like a name Windows cannot take; the
// valid names list, reads go on and the session stays.
TEST(DrivePeerListings, NamesThatAreNoUnicodeAreLeftOutAndTheSessionStays) {
    PeerSession s(R"({"shares":[{"id":"docs","name":"Documents"}],"extraEntries":{"":[)"
                  R"({"name":"\ud800.txt","dir":false,"size":1,"modified":0,"created":0,"readOnly":false}]}})");
    ASSERT_NE(s.peer.port(), 0);
    s.start();
    ASSERT_TRUE(s.mapped(1)) << fileText(s.log);
    const std::string docs = s.url("Documents");
    const std::filesystem::path client = s.folder / "shares/docs";
    std::ofstream(client / std::string("caf\xe9.txt")) << "latin-1";
    std::ofstream(client / "notes.txt") << "kept\n";
    std::ofstream(client / "zeta.txt") << "last\n";
    const ProgramRun listed = curl({"-X", "PROPFIND", "-H", "Depth: 1", docs});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("/notes.txt</D:href>"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("/zeta.txt</D:href>"), std::string::npos) << listed.out;
    EXPECT_TRUE(listed.out.ends_with("</D:multistatus>")) << listed.out;
    if (installed("/usr/bin/rclone")) {
        ProgramRun run;
        EXPECT_EQ(rclone(docs, {"lsf", ":webdav:"}, &run), (std::vector<std::string>{"notes.txt", "zeta.txt"})) << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
    EXPECT_EQ(curl({docs + "notes.txt"}).out, "kept\n") << "a read after the listing";
    EXPECT_FALSE(s.redirection->ended());
    const auto lines = s.events.lines();
    EXPECT_NE(std::count(lines.begin(), lines.end(), "18:0:4:2:0"), 0) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) EXPECT_NE(line.rfind("5:", 0), 0u) << "no end: " << line;
}

// A PUT that replaces a file, cut at several points of its body (the client half-closes, then
// waits for the server to finish): the original stays byte for byte and no temporary name is
// left; then one whole PUT replaces it.
TEST_F(DrivePeerE2e, CutUploadsLeaveTheOriginalAndAWholeOneReplacesIt) {
    const std::filesystem::path target = folder / "shares/docs/report.bin";
    writeRandomFile(target, 2 * 1024 * 1024, 7);
    const std::string original = sha256sumOf(target);
    ASSERT_FALSE(original.empty());
    const std::size_t length = 5 * 1024 * 1024;
    std::string body(length, '\0');
    std::mt19937_64 random(8);
    for (char& c : body) c = static_cast<char>(random() & 0xFF);
    const std::string sharePath = docs.substr(docs.find('/', std::string("http://").size()));  // "/<token>/"
    testing::recordThisProcessAsWebClient();  // the cut uploads come from this process
    for (const std::size_t sent : {std::size_t{0}, std::size_t{100000}, std::size_t{262144}, std::size_t{262145},
                                   std::size_t{1048579}, length - 1}) {
        SCOPED_TRACE(sent);
        const SocketValue socket = testing::connectLoopback(session.port());
        ASSERT_NE(socket, kNoSocket);
        const std::string head = "PUT " + sharePath + "report.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(length) + "\r\n\r\n";
        ASSERT_TRUE(testing::clientSend(socket, head + body.substr(0, sent)));
        ::shutdown(static_cast<int>(socket), SHUT_WR);
        // The server ends the connection only after its clean-up.
        EXPECT_EQ(testing::clientReceive(socket), "") << "a cut upload gets no answer";
        testing::clientClose(socket);
        EXPECT_EQ(sha256sumOf(target), original);
        EXPECT_EQ(uploadNames(folder / "shares/docs"), std::vector<std::string>{});
    }
    const std::filesystem::path whole = folder / "whole.bin";
    std::ofstream(whole, std::ios::binary) << body;
    // The whole one from this process too: it stays the redirector, as the one WebClient process
    // does (the listener keeps its id until it ends or a second has passed).
    const SocketValue socket = testing::connectLoopback(session.port());
    ASSERT_NE(socket, kNoSocket);
    ASSERT_TRUE(testing::clientSend(socket, "PUT " + sharePath + "report.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                std::to_string(length) + "\r\n\r\n" + body));
    EXPECT_EQ(testing::clientReceive(socket, "\r\n\r\n").rfind("HTTP/1.1 204 ", 0), 0u);
    testing::clientClose(socket);
    EXPECT_EQ(sha256sumOf(target), sha256sumOf(whole));
    EXPECT_EQ(uploadNames(folder / "shares/docs"), std::vector<std::string>{});
}

// curl's upload cut by its own time limit, as a dropped connection cuts the WebClient's save.
TEST_F(DrivePeerE2e, CurlUploadCutByItsTimeLimitLeavesTheOriginal) {
    const std::filesystem::path target = folder / "shares/docs/big.bin";
    writeRandomFile(target, 1024 * 1024, 9);
    const std::string original = sha256sumOf(target);
    const std::filesystem::path up = folder / "up.bin";
    writeRandomFile(up, 50 * 1024 * 1024, 10);
    const ProgramRun cut = curl({"-o", "/dev/null", "-w", "%{http_code}", "--limit-rate", "2M", "--max-time", "1", "-T",
                                 up.string(), docs + "big.bin"});
    EXPECT_EQ(cut.exitCode, 28) << "curl stopped at its limit: " << cut.err;
    // The server takes its temporary name away once it sees the connection gone.
    EXPECT_TRUE(session.logged(R"("op": "delete", "share": "docs", "path": ".zorvane-upload-)")) << fileText(session.log);
    EXPECT_TRUE(drive::testing::eventually([&] { return uploadNames(folder / "shares/docs").empty(); }));
    EXPECT_EQ(sha256sumOf(target), original);
}

// A case-only rename as the redirector sends it (MOVE, Overwrite T) on this client, whose folder
// tells case apart: where both names stand, it is refused (412) and both files stay byte for
// byte; a lone file is renamed (201).
TEST_F(DrivePeerE2e, CaseOnlyMoveNeverReplacesAnotherFile) {
    const std::filesystem::path client = folder / "shares/docs";
    std::ofstream(client / "Case.txt") << "upper";
    std::ofstream(client / "case.txt") << "lower";
    std::ofstream(client / "Lone.txt") << "lone";
    const std::string base = docs.substr(docs.find('/', std::string("http://").size()));  // "/<token>/"
    const auto move = [&](const std::string& from, const std::string& to) {
        return curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "MOVE", "-H", "Destination: " + base + to, "-H",
                     "Overwrite: T", docs + from})
            .out;
    };
    EXPECT_EQ(move("Case.txt", "case.txt"), "412");
    EXPECT_EQ(fileText(client / "Case.txt"), "upper");
    EXPECT_EQ(fileText(client / "case.txt"), "lower");
    EXPECT_EQ(move("Lone.txt", "lone.txt"), "201");
    EXPECT_FALSE(std::filesystem::exists(client / "Lone.txt"));
    EXPECT_EQ(fileText(client / "lone.txt"), "lone");
    EXPECT_FALSE(redirection->ended());
}

// Temporary upload names in the client's folder, whose times the client's clock stamped: one a
// crash left an hour ago, one stamped an hour ahead (a client clock ahead), and another host's
// upload stamped 200 s back (a client clock behind) that is still being written. No listing shows
// them. The first listing deletes none; once this host's clock has moved on by the leftovers' age,
// a listing deletes the two that stood still and keeps the one that grew, until it too has stood
// still that long. A name that only looks like one is the user's.
TEST_F(DrivePeerE2e, LeftoverUploadsAreSweptOnceSeenUnchangedForTheAgeByThisHostsClock) {
    const std::filesystem::path docsFolder = folder / "shares/docs";
    const std::string leftover = ".zorvane-upload-" + std::string(32, '7') + ".tmp";
    const std::string ahead = ".zorvane-upload-" + std::string(32, '8') + ".tmp";
    const std::string otherHost = ".zorvane-upload-" + std::string(32, '6') + ".tmp";
    const auto now = std::filesystem::file_time_type::clock::now();
    std::ofstream(docsFolder / leftover) << "half an upload";
    std::filesystem::last_write_time(docsFolder / leftover, now - 1h);
    std::ofstream(docsFolder / ahead) << "half an upload";
    std::filesystem::last_write_time(docsFolder / ahead, now + 1h);
    std::ofstream(docsFolder / otherHost) << "another host's upload";
    std::filesystem::last_write_time(docsFolder / otherHost, now - 200s);
    std::ofstream(docsFolder / ".zorvane-upload-notes.tmp") << "the user's";
    const auto deleted = [&](const std::string& name) {
        return fileText(session.log).find(R"("op": "delete", "share": "docs", "path": ")" + name) != std::string::npos;
    };
    const auto list = [&] {
        const ProgramRun listed = curl({"-X", "PROPFIND", "-H", "Depth: 1", docs});
        for (const std::string& name : {leftover, ahead, otherHost}) EXPECT_EQ(listed.out.find(name), std::string::npos);
        EXPECT_NE(listed.out.find(".zorvane-upload-notes.tmp"), std::string::npos) << listed.out;
        EXPECT_TRUE(listed.out.ends_with("</D:multistatus>")) << listed.out;
    };
    list();
    list();
    for (const std::string& name : {leftover, ahead, otherHost}) EXPECT_FALSE(deleted(name)) << name;
    // The other host writes on; this host's clock passes the age.
    std::ofstream(docsFolder / otherHost, std::ios::app) << " and more";
    std::filesystem::last_write_time(docsFolder / otherHost, now - 199s);
    session.uploadClockAhead->store(kUploadLeftoverAgeMs);
    list();
    EXPECT_TRUE(drive::testing::eventually([&] {
        return !std::filesystem::exists(docsFolder / leftover) && !std::filesystem::exists(docsFolder / ahead);
    }));
    EXPECT_TRUE(std::filesystem::exists(docsFolder / otherHost));
    EXPECT_FALSE(deleted(otherHost)) << "never asked to delete it while it grew";
    session.uploadClockAhead->store(2 * kUploadLeftoverAgeMs + 1000);
    list();
    EXPECT_TRUE(drive::testing::eventually([&] { return !std::filesystem::exists(docsFolder / otherHost); }));
    EXPECT_TRUE(std::filesystem::exists(docsFolder / ".zorvane-upload-notes.tmp"));
    EXPECT_FALSE(redirection->ended());
}

// A listing that is not whole, cut at the server's limit (25 000 files) or by a page the client
// fails (an error, or no answer within the session's time-out), is a broken transfer for every
// client: curl says so, rclone's listing fails, and a sync from the drive to a full copy deletes
// nothing there.
TEST(DrivePeerListings, ListingNotWholeIsABrokenTransferForCurlAndRclone) {
    struct Case {
        const char* name;
        int files;
        std::string script;
        std::int64_t timeoutMs;
    };
    const Case cases[] = {
        {"25 000 files", 25000, "", kRequestTimeoutMs},
        {"the second page fails", 500, R"(,"pageErrors":{"many@200":"drive_io_failed"})", kRequestTimeoutMs},
        {"the second page never comes", 500, R"(,"pageErrors":{"many@200":null})", 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession s(R"({"shares":[{"id":"docs","name":"Documents"}])" + c.script + "}", c.timeoutMs);
        ASSERT_NE(s.peer.port(), 0);
        s.start();
        ASSERT_TRUE(s.mapped(1)) << fileText(s.log);
        const std::string docs = s.url("Documents");
        const std::filesystem::path many = s.folder / "shares/docs/many";
        const std::filesystem::path full = s.folder / "full";
        for (const auto& folder : {many, full}) {
            std::filesystem::create_directories(folder);
            for (int i = 0; i < c.files; ++i) std::ofstream(folder / ("f" + std::to_string(100000 + i)));
        }
        const std::filesystem::path saved = s.folder / "listing.xml";
        const ProgramRun listed =
            curl({"-o", saved.string(), "-w", "%{http_code}", "-X", "PROPFIND", "-H", "Depth: 1", docs + "many/"});
        EXPECT_EQ(listed.out, "207") << listed.err;
        EXPECT_EQ(listed.exitCode, 18) << "a partial transfer: " << listed.err;
        EXPECT_FALSE(fileText(saved).ends_with("</D:multistatus>"));
        if (!installed("/usr/bin/rclone")) continue;
        ProgramRun run;
        const std::vector<std::string> names = rclone(docs, {"lsf", ":webdav:many"}, &run);
        EXPECT_NE(run.exitCode, 0) << names.size() << " names\n" << run.err;
        rclone(docs, {"sync", "--dry-run", ":webdav:many", full.string()}, &run);
        EXPECT_NE(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("Skipped delete"), std::string::npos) << run.err.substr(0, 2000);
        std::size_t kept = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(full)) ++kept;
        EXPECT_EQ(kept, static_cast<std::size_t>(c.files));
        EXPECT_FALSE(s.redirection->ended()) << "the session stays";
    }
}

// The client's faults through the real relay that end the session: a refused handshake, its own
// error, a ready for another session. Each ends it once, with its reason's number in the end
// event (stage 5).
TEST(DrivePeerFaults, ScriptedMessagesEndTheSessionWithTheirReason) {
    struct Case {
        const char* name;
        std::string script;
        std::string end;
    };
    const Case cases[] = {
        {"shares before ready", R"({"before":[{"type":"drive.shares","shares":[]}]})", "5:0:-:-:10"},
        {"policy changed", R"({"after":[{"type":"drive.error","reason":"drive_policy_changed"}]})", "5:0:-:-:5"},
        {"ready for another session", R"({"sessionId":"s2"})", "5:0:-:-:10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession s(c.script);
        ASSERT_NE(s.peer.port(), 0);
        s.start();
        EXPECT_TRUE(drive::testing::eventually([&] { return s.redirection->ended(); })) << fileText(s.log);
        EXPECT_TRUE(s.logged(R"("event": "closed")")) << "the host closed the relay";
        s.redirection->stop();
        const auto lines = s.events.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.end), 1) << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("5:", 0) == 0; }), 1);
    }
}

// Through the real relay, one odd message of the client ends only itself: a share whose name is no
// Unicode is left out and counted while the others are mapped; a text that is no JSON, one of no
// known type and read data for no request are dropped and counted, and texts past the relay's
// bound are read to their ends and dropped; a stat reply the host cannot
// take fails that GET alone (503), and read data longer than asked cut that GET's body alone.
// Files are read before and after, and the relay stays open until the session is stopped.
TEST(DrivePeerFaults, OneOddMessageEndsOnlyItself) {
    struct Case {
        const char* name;
        std::string script;  // beside the shares
        bool oddReplies;
    };
    const Case cases[] = {
        {"an odd share and unreadable messages",
         R"({"id":"odd","name":"\ud800"}],"after":["{",{"type":"drive.what"},{"binary":"0107000000414243"},)"
         R"({"size":65537},{"size":70000}]})", false},
        {"replies that do not fit",
         R"(],"badReplies":{"stat:bad.txt":{"entry":{"name":"\ud800"}}},"longReads":["long.bin"]})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession s(R"({"shares":[{"id":"docs","name":"Documents"},{"id":"pics","name":"Pictures","readOnly":true})" +
                      std::string(c.oddReplies ? "" : ",") + c.script);
        ASSERT_NE(s.peer.port(), 0);
        s.start();
        if (!s.mapped(2)) {
            ADD_FAILURE() << "both shares mapped\n" << fileText(s.log);
            continue;
        }
        EXPECT_TRUE(s.logged(R"({\"type\":\"drive.mounted\",\"shares\":[{\"id\":\"docs\",\"state\":\"mapped\",\"letter\":\"D\"},)"
                             R"({\"id\":\"pics\",\"state\":\"mapped\",\"letter\":\"E\"}]})"))
            << fileText(s.log);
        const std::filesystem::path client = s.folder / "shares/docs";
        std::ofstream(client / "notes.txt") << "kept\n";
        const std::string docs = s.url("Documents");
        EXPECT_EQ(curl({docs + "notes.txt"}).out, "kept\n");
        if (c.oddReplies) {
            std::ofstream(client / "bad.txt") << "unread";
            writeRandomFile(client / "long.bin", 600000, 47);
            EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", docs + "bad.txt"}).out, "503");
            const std::filesystem::path back = s.folder / "back.bin";
            const ProgramRun cut = curl({"-o", back.string(), "-w", "%{http_code}", docs + "long.bin"});
            EXPECT_EQ(cut.out, "200");
            EXPECT_EQ(cut.exitCode, 18) << "a partial transfer: " << cut.err;
            EXPECT_EQ(s.redirection->refusedMessages(), 0u);
        } else {
            EXPECT_EQ(s.redirection->shares().count("odd"), 0u);
            EXPECT_TRUE(drive::testing::eventually([&] { return s.redirection->refusedMessages() == 3; }))
                << s.redirection->refusedMessages();
        }
        EXPECT_EQ(curl({docs + "notes.txt"}).out, "kept\n") << "a read after the odd messages";
        EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.url("Pictures") + "missing.txt"}).out, "404");
        EXPECT_FALSE(s.redirection->ended());
        EXPECT_EQ(fileText(s.log).find(R"("event": "closed")"), std::string::npos) << "the relay stays open";
        s.redirection->stop();
        const auto lines = s.events.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "18:0:3:1:0"), c.oddReplies ? 0 : 1)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "5:0:-:-:6"), 1) << ::testing::PrintToString(lines);
    }
}

// A slow client that answers reads out of order still gets every byte to the right place. A client
// that never answers a read, or whose relay drops at the first read, leaves the WebDAV client with
// the head it already has and a body cut short: after the session's time-out and no later, or at
// once.
TEST(DrivePeerFaults, SlowOutOfOrderSilentAndDroppingClients) {
    struct Case {
        const char* name;
        std::string script;
        std::int64_t timeoutMs;
        bool whole;
        std::string end;  // the session's end event once stopped
    };
    const Case cases[] = {
        {"reads answered newest first, slowly", R"({"reverse":4,"delayMs":30})", kRequestTimeoutMs, true, "5:0:-:-:6"},
        {"reads never answered", R"({"never":["read"]})", 3000, false, "5:0:-:-:6"},
        {"relay closed at the first read", R"({"closeAfter":2})", kRequestTimeoutMs, false, "5:0:-:-:7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession s(std::string(R"({"shares":[{"id":"docs","name":"Documents"}],)") + c.script.substr(1), c.timeoutMs);
        ASSERT_NE(s.peer.port(), 0);
        s.start();
        ASSERT_TRUE(s.mapped(1)) << fileText(s.log);
        const std::filesystem::path file = s.folder / "shares/docs/million.bin";
        writeRandomFile(file, 1000000, 45);
        const std::filesystem::path back = s.folder / "back.bin";
        const auto began = std::chrono::steady_clock::now();
        const ProgramRun get = curl({"-o", back.string(), "-w", "%{http_code}", s.url("Documents") + "million.bin"});
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(get.out, "200") << get.err;
        const std::string got = fileText(back);
        if (c.whole) {
            EXPECT_EQ(get.exitCode, 0) << get.err;
            EXPECT_TRUE(got == fileText(file)) << got.size() << " bytes came back";
            // Held until four waited: all four reads were out before the first was answered.
            const std::string log = fileText(s.log);
            std::size_t full = 0;
            for (auto at = log.find(R"("length": 262144)"); at != std::string::npos; at = log.find(R"("length": 262144)", at + 1))
                ++full;
            EXPECT_EQ(full, 3u);
            EXPECT_NE(log.find(R"("length": 213568)"), std::string::npos);
        } else {
            EXPECT_EQ(get.exitCode, 18) << "a partial transfer: " << get.err;
            EXPECT_LT(got.size(), 1000000u);
        }
        if (c.timeoutMs != kRequestTimeoutMs) {
            EXPECT_GE(took, std::chrono::milliseconds(c.timeoutMs));
            EXPECT_LT(took, std::chrono::milliseconds(c.timeoutMs) + 20s) << "no later than the time-out";
        }
        s.redirection->stop();
        const auto lines = s.events.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.end), 1) << ::testing::PrintToString(lines);
    }
}

// Each of the client's thirteen error codes, answered by the Python client, reaches the WebDAV
// client as its HTTP status.
TEST(DrivePeerFaults, ClientErrorCodesBecomeHttpStatuses) {
    struct Case {
        const char* code;
        const char* status;
    };
    const Case cases[] = {
        {"drive_not_found", "404"},     {"drive_exists", "405"},        {"drive_not_empty", "403"},
        {"drive_read_only", "403"},     {"drive_denied", "403"},        {"drive_link_refused", "403"},
        {"drive_invalid_path", "400"},  {"drive_share_unknown", "403"}, {"drive_busy", "423"},
        {"drive_no_space", "507"},      {"drive_is_directory", "409"},  {"drive_not_directory", "409"},
        {"drive_io_failed", "502"},
    };
    std::string errors;
    for (const Case& c : cases) errors += std::string(errors.empty() ? "" : ",") + "\"" + c.code + "\":\"" + c.code + "\"";
    PeerSession s(R"({"shares":[{"id":"docs","name":"Documents"}],"errors":{)" + errors + "}}");
    ASSERT_NE(s.peer.port(), 0);
    s.start();
    ASSERT_TRUE(s.mapped(1)) << fileText(s.log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", s.url("Documents") + c.code}).out, c.status);
    }
}

}  // namespace
}  // namespace host::drive::webdav
