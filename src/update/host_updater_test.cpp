#include "update/host_updater.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "foundation/files/file_text_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "update/release_testing.h"

namespace host {
namespace {

using testing::eventually;
using testing::kOpensslInstaller;
using testing::kOpensslInstallerSha;
using testing::kOpensslReleaseKey;
using testing::kOpensslReleaseSignature;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kGuid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";

bool acceptAnySignature(std::span<const std::uint8_t, 64>, std::span<const std::uint8_t, 32>,
                        std::span<const std::uint8_t>) {
    return true;
}

std::string startText(const std::string& version = "1.2.3", std::uint64_t size = 100,
                      const std::string& sha = std::string(kOpensslInstallerSha), const std::string& extra = "",
                      const std::string& signature = std::string(kOpensslReleaseSignature)) {
    const std::string file = "Zorvane-Host-" + version + "-windows-x64.exe";
    std::string text = "{\"type\":\"host.update.start\",\"requestId\":\"" + std::string(kRequestId) +
                       "\",\"version\":\"" + version + "\",\"filename\":\"" + file + "\",\"size\":" +
                       std::to_string(size) + ",\"sha256\":\"" + sha + "\",\"path\":\"/downloads/" + file + "\"";
    text += extra.empty() ? ",\"allowDowngrade\":false,\"disconnectSession\":false" : extra;
    if (!signature.empty()) text += ",\"signature\":\"" + signature + "\"";
    return text + "}";
}

// A download that serves a body in pieces, or fails on demand; it can hold a read until told.
struct FakeDownload final : HostUpdateDownload {
    std::uint32_t code = 200;
    std::int64_t length = -1;
    std::string body;
    std::size_t piece = 65536;
    std::size_t offset = 0;
    int failReadAt = -1;
    int reads = 0;
    std::function<void()> beforeRead;

    std::uint32_t status() override { return code; }
    std::int64_t contentLength() override { return length; }
    std::size_t read(std::span<std::uint8_t> buffer) override {
        if (beforeRead) beforeRead();
        if (reads++ == failReadAt) throw std::runtime_error("Read Host update (Windows 12002)");
        const std::size_t n = std::min({buffer.size(), piece, body.size() - offset});
        std::memcpy(buffer.data(), body.data() + offset, n);
        offset += n;
        return n;
    }
};

// An updater's world in a temporary folder: staging root, state file, clock, sent texts,
// events, and a launcher that records what it was asked and can write the installer's result.
struct World {
    ScopedLinuxRoot root;
    fs::path stagingRoot = root.path() / "Zorvane-Updates";
    fs::path statePath = root.path() / "host-update.json";
    std::atomic<std::int64_t> now{1700000000000};
    std::atomic<std::int64_t> steady{5000000};
    std::atomic<std::uint64_t> tick{86400000};  // the machine's, since it started
    std::atomic<std::uint64_t> boot{0x5eed0001cafe0042};
    std::mutex mutex;
    std::vector<std::string> sent;
    std::vector<std::array<std::uint32_t, 3>> events;
    std::vector<std::string> launches;
    bool launchResult = true;
    std::string resultToWrite;
    bool sessionActive = false;
    std::function<std::unique_ptr<HostUpdateDownload>()> download = [] {
        auto d = std::make_unique<FakeDownload>();
        d->body = kOpensslInstaller;
        d->length = static_cast<std::int64_t>(kOpensslInstaller.size());
        return d;
    };

    World() { fs::create_directories(stagingRoot); }

    HostUpdateEnvironment environment(const std::string& version = "1.0.0") {
        HostUpdateEnvironment e;
        e.version = version;
        e.brokerOrigin = u"https://broker.test";
        e.isSessionActive = [this] { return sessionActive; };
        e.createDownload = [this](const std::u16string& origin, const std::u16string& path) {
            EXPECT_EQ(origin, u"https://broker.test");
            EXPECT_EQ(path, u"/downloads/Zorvane-Host-1.2.3-windows-x64.exe");
            return download();
        };
        e.stagingRoot = stagingRoot;
        e.prepareStagingDirectory = [](const fs::path& root) {
            const fs::path stage = root / std::string(kGuid);
            fs::create_directory(stage);
            return stage;
        };
        e.launchInstaller = [this](const fs::path& installer, const fs::path& stage, bool downgrade) {
            std::lock_guard<std::mutex> lock(mutex);
            launches.push_back(installer.filename().string() + (downgrade ? " downgrade" : ""));
            EXPECT_EQ(stage, stagingRoot / std::string(kGuid));
            if (!resultToWrite.empty()) std::ofstream(stage / "result.json", std::ios::binary) << resultToWrite;
            return launchResult;
        };
        e.statePath = statePath;
        e.isTrustedPath = [](const fs::path&) { return true; };
        e.nowMs = [this] { return now.load(); };
        e.steadyMs = [this] { return steady.load(); };
        e.tickMs = [this] { return tick.load(); };
        e.bootIdentity = [this] { return boot.load(); };
        e.releasePublicKey = decodeReleasePublicKey(kOpensslReleaseKey);
        e.files = platformHostUpdateFiles();
        e.staging = platformStagingAccess();
        e.logEvent = [this](std::uint32_t stage, std::uint32_t error, bool ok) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({stage, error, ok ? 1u : 0u});
        };
        return e;
    }

    std::unique_ptr<HostUpdater> updater(HostUpdateEnvironment e) {
        return std::make_unique<HostUpdater>(std::move(e), [this](std::string text) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(std::move(text));
        });
    }

    std::vector<std::string> takeSent() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(sent, {});
    }
    std::vector<std::array<std::uint32_t, 3>> takeEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(events, {});
    }
    fs::path stage() const { return stagingRoot / std::string(kGuid); }
};

std::string status(const std::string& state, const std::string& code, const std::string& tail = "") {
    return "{\"type\":\"host.update.status\",\"requestId\":\"" + std::string(kRequestId) + "\",\"state\":\"" + state +
           "\",\"code\":\"" + code + "\",\"version\":\"1.0.0\"" + tail + "}";
}

// `text` (a start or a status) with the request id of another update.
std::string ofAnotherRequest(std::string text) {
    text.replace(text.find(std::string(kRequestId)), kRequestId.size(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    return text;
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(HostUpdater, AnAcceptedUpdateDownloadsChecksStagesAndLaunches) {
    World world;
    auto updater = world.updater(world.environment());
    updater->handleStart(parseControlJson(startText()));
    ASSERT_TRUE(updater->waitIdle(10s));
    // A 100-byte installer reports 0 and 100 only.
    EXPECT_EQ(world.takeSent(), (std::vector<std::string>{
                                    status("accepted", ""),
                                    status("downloading", "", ",\"received\":0,\"total\":100"),
                                    status("downloading", "", ",\"received\":100,\"total\":100"),
                                    status("verifying", ""),
                                    status("installing", ""),
                                }));
    // One event per reply and step; only the first download report.
    EXPECT_EQ(world.takeEvents(), (std::vector<std::array<std::uint32_t, 3>>{{1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}}));
    EXPECT_EQ(world.launches, std::vector<std::string>{"Zorvane-Host-1.2.3-windows-x64.exe"});
    std::ifstream installer(world.stage() / "Zorvane-Host-1.2.3-windows-x64.exe", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installer), {}), kOpensslInstaller);
    std::ifstream state(world.statePath, std::ios::binary);
    const std::string saved(std::istreambuf_iterator<char>(state), {});
    EXPECT_EQ(saved, "{\"schema\":1,\"requestId\":\"" + std::string(kRequestId) +
                         "\",\"fromVersion\":\"1.0.0\",\"targetVersion\":\"1.2.3\",\"stage\":" +
                         jsonQuote(toUtf8(world.stage().u16string())) + ",\"startedAt\":1700000000000}");
    EXPECT_TRUE(updater->hasPendingUpdate());
    // Pending: the start of any other update is busy now.
    updater->handleStart(parseControlJson(ofAnotherRequest(startText())));
    EXPECT_EQ(world.takeSent(), std::vector<std::string>{ofAnotherRequest(status("rejected", "busy"))});
}

TEST(HostUpdater, TheOutcomeCrossesTheRestartUntilAcknowledged) {
    World world;
    world.resultToWrite =
        R"({"schema":1,"product":"host","version":"1.2.3","outcome":"completed","completed":6,"rebootRequired":true,"attention":false,"code":""})";
    auto first = world.updater(world.environment());
    first->handleStart(parseControlJson(startText()));
    ASSERT_TRUE(first->waitIdle(10s));
    first.reset();
    world.takeSent();
    world.takeEvents();

    // The service comes back at the new version and finds the result at once.
    auto updater = world.updater(world.environment("1.2.3"));
    ASSERT_TRUE(updater->hasPendingUpdate());
    const std::string final = "\"requestId\":\"" + std::string(kRequestId) +
                              "\",\"state\":\"completed\",\"code\":\"\",\"version\":\"1.2.3\",\"rebootRequired\":true";
    EXPECT_EQ(updater->helloMessage(),
              "{\"type\":\"host.update.hello\",\"protocol\":\"host-update-v1\",\"version\":\"1.2.3\","
              "\"releaseSignature\":\"zorvane-windows-release-signature-v1\",\"result\":{" + final + "}}");
    // An acknowledgement of another protocol changes nothing; the real one lets the poll send.
    updater->handleAck(parseControlJson(R"({"type":"host.update.hello.ack","protocol":"host-update-v2"})"));
    world.steady += 2000;
    updater->pollStatus();
    EXPECT_TRUE(world.takeSent().empty());
    // A status.ack before the status went out is ignored.
    updater->handleAck(parseControlJson("{\"type\":\"host.update.status.ack\",\"requestId\":\"" + std::string(kRequestId) + "\"}"));
    EXPECT_TRUE(updater->hasPendingUpdate());
    updater->handleAck(parseControlJson(R"({"type":"host.update.hello.ack","protocol":"host-update-v1"})"));
    world.steady += 2000;
    updater->pollStatus();
    EXPECT_EQ(world.takeSent(), std::vector<std::string>{"{\"type\":\"host.update.status\"," + final + "}"});
    EXPECT_EQ(world.takeEvents(), (std::vector<std::array<std::uint32_t, 3>>{{5, 0, 1}}));
    updater->handleAck(parseControlJson("{\"type\":\"host.update.status.ack\",\"requestId\":\"" + std::string(kRequestId) + "\"}"));
    EXPECT_FALSE(updater->hasPendingUpdate());
    EXPECT_FALSE(fs::exists(world.statePath));
    EXPECT_FALSE(fs::exists(world.stage())) << "the first clean-up pass empties the list";
}

// The setup program leaves failure-diagnostic.json beside result.json after a failed run: the
// acknowledgement takes it with the rest, and so the staging folder.
TEST(HostUpdater, AnAcknowledgedFailureTakesItsDiagnosticAndFolder) {
    World world;
    world.resultToWrite =
        R"({"schema":1,"product":"host","version":"1.2.3","outcome":"failed","completed":2,"rebootRequired":false,"attention":false,"code":"install_failed"})";
    auto first = world.updater(world.environment());
    first->handleStart(parseControlJson(startText()));
    ASSERT_TRUE(first->waitIdle(10s));
    first.reset();
    writeFile(world.stage() / "failure-diagnostic.json",
              R"({"schema":1,"kind":"host-install-failure","version":"1.0.0","phase":"payload_copy","completed":2,"childExitCode":1,"errorObserved":true,"hresult":-2147024891,"win32":5})");
    fs::create_directory(stagingTempDirectory(world.stage()));

    auto updater = world.updater(world.environment());
    const std::string hello = updater->helloMessage();
    EXPECT_NE(hello.find("\"state\":\"failed\",\"code\":\"install_failed\""), std::string::npos) << hello;
    updater->handleAck(parseControlJson("{\"type\":\"host.update.hello.ack\",\"protocol\":\"host-update-v1\",\"result\":\"" +
                                        std::string(kRequestId) + "\"}"));
    EXPECT_FALSE(updater->hasPendingUpdate());
    EXPECT_FALSE(fs::exists(world.stage())) << "the first clean-up pass empties the list";
}

TEST(HostUpdater, StartAnswers) {
    struct Case {
        const char* name;
        std::string start;
        std::string ownVersion;
        bool sessionActive;
        bool labelAccepted;
        std::vector<std::string> sent;
    };
    const std::string sha(kOpensslInstallerSha);
    const std::string downgrade = ",\"allowDowngrade\":true,\"disconnectSession\":false";
    const std::string disconnect = ",\"allowDowngrade\":false,\"disconnectSession\":true";
    std::string badSignature(kOpensslReleaseSignature);
    badSignature[0] = 'A';
    const Case cases[] = {
        {"upper-case request id", std::string(startText()).replace(startText().find("0f8f"), 1, "F"), "1.0.0", false, false, {}},
        {"braced request id", std::string(startText()).replace(startText().find(std::string(kRequestId)), 36, "{" + std::string(kRequestId).substr(0, 34) + "}"), "1.0.0", false, false, {}},
        {"invalid with a request id", startText("1.2"), "1.0.0", false, false, {status("rejected", "invalid_request")}},
        {"same version", startText("1.2.3", 100, sha, downgrade), "1.2.3", false, false, {status("rejected", "same_version")}},
        {"lower version", startText(), "1.3.0", false, false, {status("rejected", "not_newer")}},
        {"session active", startText(), "1.0.0", true, false, {status("deferred", "session_active")}},
        {"session with a wrong signature", startText("1.2.3", 100, sha, "", badSignature), "1.0.0", true, true, {status("rejected", "signature_invalid")}},
        {"wrong signature, label not named", startText("1.2.3", 100, sha, "", badSignature), "1.0.0", false, false, {status("rejected", "invalid_request")}},
        {"no signature", startText("1.2.3", 100, sha, "", ""), "1.0.0", false, true, {status("rejected", "signature_invalid")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.sessionActive = c.sessionActive;
        auto updater = world.updater(world.environment(c.ownVersion));
        if (c.labelAccepted) {
            updater->handleAck(parseControlJson(
                R"({"type":"host.update.hello.ack","protocol":"host-update-v1","releaseSignature":"zorvane-windows-release-signature-v1"})"));
        }
        updater->handleStart(parseControlJson(c.start));
        std::vector<std::string> expected;
        for (std::string text : c.sent) {
            const std::string own = "\"version\":\"1.0.0\"}";
            expected.push_back(text.replace(text.rfind(own), own.size(), "\"version\":\"" + c.ownVersion + "\"}"));
        }
        EXPECT_EQ(world.takeSent(), expected);
        EXPECT_FALSE(updater->isRunning());
    }
    // With disconnectSession the update goes ahead during a session.
    World world;
    world.sessionActive = true;
    auto updater = world.updater(world.environment());
    updater->handleStart(parseControlJson(startText("1.2.3", 100, sha, disconnect)));
    ASSERT_TRUE(updater->waitIdle(10s));
    EXPECT_EQ(world.takeSent().front(), status("accepted", ""));
}

// Another update's start is busy while one runs; the running one's start asked again (a broker
// that lost the answer) is told "accepted" and starts nothing; once the installer runs, that
// start is told the pending outcome, never "busy".
TEST(HostUpdater, ASecondStartIsBusyAndTheFirstContinues) {
    World world;
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    world.download = [&] {
        auto d = std::make_unique<FakeDownload>();
        d->body = kOpensslInstaller;
        d->beforeRead = [&] {
            std::unique_lock<std::mutex> lock(gate);
            opened.wait_for(lock, 10s, [&] { return open; });
        };
        return d;
    };
    auto updater = world.updater(world.environment());
    updater->handleStart(parseControlJson(startText()));
    updater->handleStart(parseControlJson(ofAnotherRequest(startText())));
    updater->handleStart(parseControlJson(startText()));
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(updater->waitIdle(10s));
    std::vector<std::string> sent = world.takeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), status("installing", ""));
    // The running update reports its progress as it goes, maybe before the later starts are
    // answered: the starts' answers are the acceptances and refusals, in their order.
    std::vector<std::string> answers;
    for (const std::string& text : sent) {
        if (text.find("\"state\":\"accepted\"") != std::string::npos ||
            text.find("\"state\":\"rejected\"") != std::string::npos) {
            answers.push_back(text);
        }
    }
    EXPECT_EQ(answers, (std::vector<std::string>{status("accepted", ""), ofAnotherRequest(status("rejected", "busy")),
                                                 status("accepted", "")}))
        << "another request is busy; the retry is told its update's acceptance";
    EXPECT_EQ(world.launches.size(), 1u) << "one update ran";

    updater->handleStart(parseControlJson(startText()));
    sent = world.takeSent();
    EXPECT_EQ(sent, std::vector<std::string>{"{\"type\":\"host.update.status\",\"requestId\":\"" +
                                             std::string(kRequestId) +
                                             "\",\"state\":\"installing\",\"code\":\"\",\"version\":\"1.0.0\","
                                             "\"rebootRequired\":false}"})
        << "the installer runs";
    EXPECT_FALSE(updater->isRunning());
}

TEST(HostUpdater, DownloadFailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(FakeDownload&)> change;
        bool throwOnCreate;
        std::string code;
    };
    const std::string pk = "PK" + std::string(98, '0');
    const Case cases[] = {
        {"redirect", [](FakeDownload& d) { d.code = 302; }, false, "download_failed"},
        {"not found", [](FakeDownload& d) { d.code = 404; }, false, "download_failed"},
        {"consent or connection", nullptr, true, "download_failed"},
        {"declared length", [](FakeDownload& d) { d.length = 101; }, false, "download_size_mismatch"},
        {"one byte more", [](FakeDownload& d) { d.body += "0"; d.piece = 7; }, false, "download_size_mismatch"},
        {"one byte short", [](FakeDownload& d) { d.body.pop_back(); }, false, "download_size_mismatch"},
        {"read failure", [](FakeDownload& d) { d.failReadAt = 1; d.piece = 10; }, false, "download_failed"},
        {"another digest", [](FakeDownload& d) { d.body[50] = '1'; }, false, "hash_mismatch"},
        {"a zip archive", [&](FakeDownload& d) { d.body = pk; }, false, "not_executable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.download = [&]() -> std::unique_ptr<HostUpdateDownload> {
            if (c.throwOnCreate) throw std::runtime_error("http_consent_required");
            auto d = std::make_unique<FakeDownload>();
            d->body = kOpensslInstaller;
            if (c.change) c.change(*d);
            return d;
        };
        HostUpdateEnvironment e = world.environment();
        e.verify = acceptAnySignature;
        auto updater = world.updater(std::move(e));
        // The zip archive is what the request names; every other body is checked against the release.
        const std::string sha = c.code == "not_executable" ? sha256Hex(pk) : std::string(kOpensslInstallerSha);
        updater->handleStart(parseControlJson(startText("1.2.3", 100, sha)));
        ASSERT_TRUE(updater->waitIdle(10s));
        const std::vector<std::string> sent = world.takeSent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), status("failed", c.code));
        EXPECT_TRUE(world.launches.empty());
        EXPECT_FALSE(fs::exists(world.stage()));
        EXPECT_FALSE(fs::exists(world.statePath));
        EXPECT_FALSE(updater->hasPendingUpdate());
    }
}

TEST(HostUpdater, AFailedLaunchForgetsTheUpdate) {
    World world;
    world.launchResult = false;
    auto updater = world.updater(world.environment());
    updater->handleStart(parseControlJson(startText()));
    ASSERT_TRUE(updater->waitIdle(10s));
    EXPECT_EQ(world.takeSent().back(), status("failed", "launch_failed"));
    EXPECT_FALSE(updater->hasPendingUpdate());
    EXPECT_FALSE(fs::exists(world.statePath));
    EXPECT_FALSE(fs::exists(world.stage()));
}

TEST(HostUpdater, AStopMidDownloadEndsSilentlyAndRemovesThePartialFile) {
    World world;
    std::atomic<bool> reading{false};
    world.download = [&] {
        auto d = std::make_unique<FakeDownload>();
        d->body = kOpensslInstaller;
        d->piece = 10;
        d->beforeRead = [&] {
            reading = true;
            std::this_thread::sleep_for(2ms);
        };
        return d;
    };
    auto updater = world.updater(world.environment());
    updater->handleStart(parseControlJson(startText()));
    eventually([&] { return reading.load(); }, 10s);
    updater->stop();
    const std::vector<std::string> sent = world.takeSent();
    for (const std::string& text : sent) {
        EXPECT_EQ(text.find("\"failed\""), std::string::npos) << text;
        EXPECT_EQ(text.find("\"verifying\""), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(world.stage()));
    EXPECT_TRUE(world.launches.empty());
}

std::string stateText(const World& world, const std::string& extra = "", const std::string& schema = "1",
                      const std::string& startedAt = "1700000000000") {
    return "{\"schema\":" + schema + ",\"requestId\":\"" + std::string(kRequestId) +
           "\",\"fromVersion\":\"1.0.0\",\"targetVersion\":\"1.2.3\",\"stage\":" +
           jsonQuote(toUtf8(world.stage().u16string())) + ",\"startedAt\":" + startedAt + extra + "}";
}

TEST(HostUpdater, TheSavedStateAtStart) {
    struct Case {
        const char* name;
        std::function<std::string(const World&)> text;
        bool kept;
        bool pending;
    };
    const Case cases[] = {
        {"valid", [](const World& w) { return stateText(w); }, true, true},
        {"4097 bytes", [](const World& w) { std::string t = stateText(w); return t + std::string(4097 - t.size(), ' '); }, true, false},
        {"a seventh member", [](const World& w) { return stateText(w, ",\"x\":1"); }, false, false},
        {"schema 2", [](const World& w) { return stateText(w, "", "2"); }, false, false},
        {"fractional startedAt", [](const World& w) { return stateText(w, "", "1", "1.5"); }, false, false},
        {"negative startedAt", [](const World& w) { return stateText(w, "", "1", "-1"); }, false, false},
        {"startedAt above 9e15", [](const World& w) { return stateText(w, "", "1", "9000000000000001"); }, false, false},
        {"lower-case stage", [](const World& w) {
             std::string t = stateText(w);
             const std::size_t at = t.find("6B29FC40");
             return t.replace(at, 8, "6b29fc40");
         }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        writeFile(world.statePath, c.text(world));
        auto updater = world.updater(world.environment());
        EXPECT_EQ(fs::exists(world.statePath), c.kept);
        EXPECT_EQ(updater->hasPendingUpdate(), c.pending);
    }
}

TEST(HostUpdater, WithoutAResultTheTimeOutDecides) {
    struct Case {
        std::int64_t elapsed;
        std::string own;
        std::string state;
        std::string code;
    };
    const Case cases[] = {
        {900000, "1.2.3", "installing", ""},
        {900001, "1.2.3", "completed", "result_unreported"},
        {900001, "1.0.0", "failed", "install_result_missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        World world;
        writeFile(world.statePath, stateText(world));
        world.now = 1700000000000 + c.elapsed;
        auto updater = world.updater(world.environment(c.own));
        EXPECT_EQ(updater->currentStatus().state, c.state);
        EXPECT_EQ(updater->currentStatus().code, c.code);
    }
}

// The wall clock steps after the launch (or before the restart); the poll and the result wait
// run on the steady clock.
TEST(HostUpdater, AMovedClockNeitherStallsNorEndsTheWait) {
    constexpr std::int64_t kMinute = 60000;
    constexpr std::int64_t kDay = 1440 * kMinute;
    const std::string failed =
        R"({"schema":1,"product":"host","version":"1.2.3","outcome":"failed","completed":3,"rebootRequired":false,"attention":false,"code":"driver_install_required"})";
    struct Case {
        const char* name;
        bool restart;  // the service starts again after the step, else the launching updater polls
        std::int64_t wallStep;
        std::int64_t steadyAdvance;
        bool resultArrives;
        std::string state;
        std::string code;
    };
    const Case cases[] = {
        {"set back 10 minutes, the result arrives", false, -10 * kMinute, 2000, true, "failed", "driver_install_required"},
        {"set back a day, the result arrives", false, -kDay, 2000, true, "failed", "driver_install_required"},
        {"set back a day, 15 minutes without a result", false, -kDay, 900001, false, "failed", "install_result_missing"},
        {"forward 16 minutes, the installer still runs", false, 16 * kMinute, 2000, false, "installing", ""},
        {"forward a day, the installer still runs", false, kDay, 2000, false, "installing", ""},
        {"restart a day behind the launch, within 15 minutes", true, -kDay, 900000, false, "installing", ""},
        {"restart a day behind the launch, after 15 minutes", true, -kDay, 900001, false, "failed", "install_result_missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        std::unique_ptr<HostUpdater> updater;
        if (c.restart) {
            fs::create_directories(world.stage());
            writeFile(world.statePath, stateText(world));
            world.now += c.wallStep;
            updater = world.updater(world.environment());
        } else {
            updater = world.updater(world.environment());
            updater->handleStart(parseControlJson(startText()));
            ASSERT_TRUE(updater->waitIdle(10s));
            world.now += c.wallStep;
        }
        EXPECT_EQ(updater->currentStatus().state, "installing");
        updater->helloMessage();
        updater->handleAck(parseControlJson(R"({"type":"host.update.hello.ack","protocol":"host-update-v1"})"));
        world.takeSent();
        if (c.resultArrives) writeFile(world.stage() / "result.json", failed);
        world.steady += c.steadyAdvance;
        updater->pollStatus();
        EXPECT_EQ(updater->currentStatus().state, c.state);
        EXPECT_EQ(updater->currentStatus().code, c.code);
        const std::vector<std::string> sent = world.takeSent();
        if (c.state == "installing") {
            EXPECT_TRUE(sent.empty());
        } else {
            EXPECT_EQ(sent.size(), 1u);
            for (const std::string& text : sent) {
                EXPECT_NE(text.find("\"state\":\"" + c.state + "\",\"code\":\"" + c.code + "\""), std::string::npos) << text;
            }
        }
    }
}

// The wall clock steps forward by more than the result's wait, and the service starts again: in
// the boot that launched the installer the wait is counted on the machine's tick; after another
// boot, or from the state file of a version that kept no launch clock, by the wall clock.
TEST(HostUpdater, ARestartAfterAForwardStepCountsTheWaitOnTheTick) {
    constexpr std::int64_t kMinute = 60000;
    const std::string result =
        R"({"schema":1,"product":"host","version":"1.2.3","outcome":"completed","completed":6,"rebootRequired":false,"attention":false,"code":""})";
    struct Case {
        const char* name;
        std::int64_t wallStep;
        bool anotherBoot;
        bool launchClockKept;
        const char* state;  // at the restart
        const char* code;
    };
    const Case cases[] = {
        {"forward 16 minutes", 16 * kMinute, false, true, "installing", ""},
        {"forward a day", 1440 * kMinute, false, true, "installing", ""},
        {"forward 16 minutes, another boot", 16 * kMinute, true, true, "completed", "result_unreported"},
        {"forward 16 minutes, no launch clock", 16 * kMinute, false, false, "completed", "result_unreported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        auto first = world.updater(world.environment());
        first->handleStart(parseControlJson(startText()));
        ASSERT_TRUE(first->waitIdle(10s));
        first.reset();
        const std::string saved = testing::fileText(world.statePath);
        EXPECT_EQ(parseControlJson(saved), parseControlJson(stateText(world))) << "the six members as they were";
        if (!c.launchClockKept) {
            for (const auto& entry : fs::directory_iterator(world.root.path())) {
                if (entry.path() != world.statePath && entry.is_regular_file()) fs::remove(entry.path());
            }
        }
        world.now += c.wallStep;
        world.tick += 2000;
        if (c.anotherBoot) {
            world.boot = 0x5eed0002cafe0042;
            world.tick = 30000;
        }
        // The new version comes up; its result is written a minute later.
        auto updater = world.updater(world.environment("1.2.3"));
        EXPECT_EQ(updater->currentStatus().state, c.state);
        EXPECT_EQ(updater->currentStatus().code, c.code);
        updater->helloMessage();
        updater->handleAck(parseControlJson(R"({"type":"host.update.hello.ack","protocol":"host-update-v1"})"));
        world.takeSent();
        writeFile(world.stage() / "result.json", result);
        world.steady += kMinute;
        updater->pollStatus();
        const std::vector<std::string> sent = world.takeSent();
        if (std::string(c.state) == "installing") {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_NE(sent[0].find("\"state\":\"completed\",\"code\":\"\""), std::string::npos) << sent[0];
        }
        updater->handleAck(parseControlJson("{\"type\":\"host.update.status.ack\",\"requestId\":\"" +
                                            std::string(kRequestId) + "\"}"));
        EXPECT_FALSE(updater->hasPendingUpdate());
        for (const auto& entry : fs::directory_iterator(world.root.path())) {
            EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " outlives the acknowledgement";
        }
    }
}

TEST(HostUpdater, TheResultFileIsBoundedAndFinal) {
    World world;
    fs::create_directories(world.stage());
    writeFile(world.statePath, stateText(world));
    const std::string failed =
        R"({"schema":1,"product":"host","version":"1.2.3","outcome":"failed","completed":3,"rebootRequired":false,"attention":false,"code":"driver_install_required"})";
    struct Case {
        const char* name;
        std::string text;
        std::string state;
    };
    const Case cases[] = {
        {"1025 bytes", failed + std::string(1025 - failed.size(), ' '), "installing"},
        {"1024 bytes", failed + std::string(1024 - failed.size(), ' '), "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(world.stage() / "result.json", c.text);
        auto updater = world.updater(world.environment());
        EXPECT_EQ(updater->currentStatus().state, c.state);
        if (c.state == "failed") {
            EXPECT_EQ(updater->currentStatus().code, "driver_install_required");
            // Final: a poll does not read again, a hello does.
            fs::remove(world.stage() / "result.json");
            world.steady += 5000;
            updater->pollStatus();
            EXPECT_EQ(updater->currentStatus().state, "failed");
            updater->helloMessage();
            EXPECT_EQ(updater->currentStatus().state, "installing");
        }
    }
}

TEST(HostUpdater, PrecheckOrder) {
    HostUpdateRequest request;
    request.version = "1.10.0";
    EXPECT_EQ(precheckHostUpdate(request, "1.9.99", false, false), std::make_pair(std::string("accepted"), std::string()));
    EXPECT_EQ(precheckHostUpdate(request, "1.9.99", true, false).second, "busy");
    EXPECT_EQ(precheckHostUpdate(request, "01.010.0", false, true).second, "same_version");
    EXPECT_EQ(precheckHostUpdate(request, "1.0", false, false).second, "invalid_request");
    request.allowDowngrade = true;
    EXPECT_EQ(precheckHostUpdate(request, "2.0.0", false, true), std::make_pair(std::string("deferred"), std::string("session_active")));
}

}  // namespace
}  // namespace host
