/*
 * Runs the mounter against the real helper code, which works on a thread over in-memory pipes in
 * place of a child process. Launches records what the mounter started and sets how the next helper
 * behaves; tests then make a helper hang, die or linger and look at the outcomes and counters. A
 * manual clock takes the place of long waits where a deadline or the check interval is tested.
 * Launches is declared before the mounter in each test, because the launcher keeps a reference to
 * it.
 */
#include "drive/fs/winfsp_mounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "drive/drive_testing.h"
#include "drive/fs/fs_helper.h"
#include "drive/fs/fs_testing.h"
#include "drive/webdav/dav_testing.h"

namespace host::drive::fs {
namespace {

using drive::testing::ManualClock;
using drive::testing::eventually;
using testing::BytePipe;

const std::string kToken1 = "Zorvane-" + std::string(43, 'A');
const std::string kToken2 = "Zorvane-" + std::string(43, 'E');

// Mounts always succeed with the letter F, so tests can tell success from failure but not one
// share's letter from another's.
class QuietFs : public MountedFs {
public:
    std::uint32_t mount(std::u16string& letter) override {
        letter = u"F";
        return 0;
    }
    void unmount() override {}
    void setClosing() override {}
    std::u16string volumeName() override { return {}; }
    void setReadOnly(bool) override {}
};

// A helper "process": the real helper on a thread over in-memory pipes. It can be made to ignore
// the end of its input (it then leaves only when killed) or to die on demand.
class HelperProcess : public UserProcess {
public:
    explicit HelperProcess(bool available, bool lingers = false) : lingers_(lingers) {
        Helper::Services services;
        services.fileSystemAvailable = available;
        services.makeFs = [](Backend&, MountOptions) { return std::make_unique<QuietFs>(); };
        helper_ = std::make_unique<Helper>(
            std::move(services),
            Helper::Transport{toHelper_.reader(), [this](const std::vector<std::uint8_t>& b) { return fromHelper_.write(b); }});
        // Started last, when the pipes and the helper it uses exist.
        thread_ = std::thread([this] {
            helper_->run();
            // A lingering helper keeps its output open, as a process that is still running would.
            // ended_ is set in both cases, so wait() has to look at lingers_ too.
            if (!lingers_) fromHelper_.close();
            ended_ = true;
        });
    }
    ~HelperProcess() override {
        // Closing both pipes ends the helper's reads, so that the join can finish.
        terminate();
        thread_.join();
    }
    std::size_t read(void* buffer, std::size_t capacity) override {
        return fromHelper_.read(static_cast<std::uint8_t*>(buffer), capacity);
    }
    bool write(const void* data, std::size_t size) override {
        // A helper that hangs takes what it is sent and never answers.
        if (deaf) return true;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        return toHelper_.write(std::vector<std::uint8_t>(bytes, bytes + size));
    }
    void closeInput() override { toHelper_.close(); }
    // Records the time allowed but does not wait for it: a lingering helper is answered with false
    // at once, which spares the test the 8 s.
    bool wait(std::uint32_t ms) override {
        waitedMs = ms;
        return !lingers_ && eventually([this] { return ended_.load(); });
    }
    void terminate() override {
        // The destructor adds one as well, so tests read this count while Launches still holds the
        // process.
        ++terminated;
        toHelper_.close();
        fromHelper_.close();
    }
    void terminateWith(std::uint32_t) override { terminate(); }
    std::optional<std::uint32_t> exitCode() override { return std::nullopt; }
    // Closes the output alone; the helper's thread goes on until its input is closed.
    void closeJob() override {}
    // The helper crashes: its output ends.
    void die() { fromHelper_.close(); }

    // Atomic, because the mounter's own threads change or read them while the test does the same.
    std::atomic<int> terminated{0};
    std::atomic<bool> deaf{false};
    std::atomic<std::uint32_t> waitedMs{0};

private:
    BytePipe toHelper_;
    BytePipe fromHelper_;
    bool lingers_;
    std::atomic<bool> ended_{false};
    std::unique_ptr<Helper> helper_;
    std::thread thread_;
};

// The switches apply to helpers launched after they are set; one already running keeps its
// behaviour.
struct Launches {
    std::mutex lock;
    std::vector<std::uint32_t> sessions;
    std::vector<std::shared_ptr<HelperProcess>> processes;
    bool available = true;
    bool lingers = false;
    std::string throwText;
};

WinFspMounter::Options options(Launches& launches, ManualClock* clock = nullptr, std::atomic<int>* installChecks = nullptr) {
    WinFspMounter::Options o;
    o.launcher = [&launches](std::uint32_t session) -> std::shared_ptr<UserProcess> {
        std::lock_guard guard(launches.lock);
        // Thrown before anything is recorded, so a failed launch adds neither a session nor a
        // process.
        if (!launches.throwText.empty()) throw std::runtime_error(launches.throwText);
        launches.sessions.push_back(session);
        launches.processes.push_back(std::make_shared<HelperProcess>(launches.available, launches.lingers));
        return launches.processes.back();
    };
    o.isInstalled = [installChecks] {
        if (installChecks) ++*installChecks;
        return true;
    };
    // Two workers instead of the default number; the clock stays the real one unless a test passes
    // its own.
    o.workers = 2;
    if (clock) o.clock = clock->clock();
    return o;
}

MountRequest winfspMounterRequest(const std::string& token, const std::string& id) {
    MountRequest r;
    r.token = token;
    r.shareId = id;
    r.name = "Share";
    return r;
}

// Follows one mounter through reuse, replacement and a fresh start: sessions 2, 2 and 3 give two
// launches, and the mount after the shutdown gives the third.
TEST(DriveWinFspMounter, OneHelperPerSessionAndReplacedForAnother) {
    Launches launches;
    std::atomic<int> failures{0};
    webdav::testing::FakeDrive drive;
    WinFspMounter mounter(options(launches));
    mounter.setFailureHandler([&] { ++failures; });

    auto first = mounter.mount(2, drive, {winfspMounterRequest(kToken1, "s1")});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].letter, "F");
    EXPECT_EQ(mounter.mount(2, drive, {winfspMounterRequest(kToken2, "s2")})[0].letter, "F");
    EXPECT_EQ(launches.sessions, std::vector<std::uint32_t>{2}) << "the running helper is reused";
    EXPECT_EQ(mounter.open(3, kToken1), "no_interactive_session");

    auto old = launches.processes[0];
    EXPECT_EQ(mounter.mount(3, drive, {winfspMounterRequest(kToken1, "s1")})[0].letter, "F");
    EXPECT_EQ(launches.sessions, (std::vector<std::uint32_t>{2, 3}));
    // The reaper has asked the old helper to leave in time before the mount for session 3 returns,
    // so this can be read without waiting.
    EXPECT_EQ(old->waitedMs.load(), kHelperLeaveMs);
    EXPECT_EQ(old->terminated.load(), 0) << "a helper that leaves after stop is not killed";
    EXPECT_EQ(mounter.open(2, kToken1), "no_interactive_session");

    mounter.shutdown();
    EXPECT_EQ(failures.load(), 0) << "retired helpers never report a failure";
    // An empty request list has no outcomes but still starts a helper, which the next line counts.
    EXPECT_TRUE(mounter.mount(3, drive, {}).empty());
    EXPECT_EQ(launches.sessions.size(), 3u) << "after a shutdown the next mount starts afresh";
}

// Unmounts the helper confirms leave nothing; when it stops answering, every share is told as
// left after one time-out for them all, not one per share.
TEST(DriveWinFspMounter, UnmountsTheHelperDoesNotConfirmAreLeftAfterOneDeadline) {
    const std::string kToken3 = "Zorvane-" + std::string(43, 'I');
    for (const bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "the helper hangs" : "the helper answers");
        Launches launches;
        ManualClock clock;
        webdav::testing::FakeDrive drive;
        WinFspMounter mounter(options(launches, &clock));
        const auto outcomes = mounter.mount(
            2, drive,
            {winfspMounterRequest(kToken1, "s1"), winfspMounterRequest(kToken2, "s2"), winfspMounterRequest(kToken3, "s3")});
        ASSERT_EQ(outcomes.size(), 3u);
        for (const MountOutcome& o : outcomes) ASSERT_FALSE(o.letter.empty());
        // Set after the mounts, which need the helper's answers.
        launches.processes[0]->deaf = hangs;
        // Runs on another thread, as a hanging unmount returns only when this one moves the clock.
        auto unmounted = std::async(std::launch::async, [&] { return mounter.unmount({kToken1, kToken2, kToken3}); });
        if (hangs) {
            // The clock may move only once the unmount is waiting on it; an earlier advance would
            // not count towards its deadline.
            ASSERT_TRUE(clock.waitForWaiters(1));
            clock.advance(kUnmountTimeoutMs);
        }
        // Five real seconds are less than the mounter's own 12 s limit, which runs on real time,
        // so passing shows that the bridge's deadline ended the wait.
        ASSERT_EQ(unmounted.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the unmount waited past its one deadline";
        EXPECT_EQ(unmounted.get(), hangs ? (std::vector<std::string>{kToken1, kToken2, kToken3}) : std::vector<std::string>{});
        mounter.shutdown();
    }
}

// An unexpected end is reported once; the replacement and the later shutdown add nothing to the
// count.
TEST(DriveWinFspMounter, InstalledHelperThatDiesIsReportedOnce) {
    Launches launches;
    std::atomic<int> failures{0};
    webdav::testing::FakeDrive drive;
    WinFspMounter mounter(options(launches));
    mounter.setFailureHandler([&] { ++failures; });
    ASSERT_EQ(mounter.mount(1, drive, {winfspMounterRequest(kToken1, "s1")})[0].letter, "F");
    launches.processes[0]->die();
    // The report comes from another thread, so the test has to wait for it.
    EXPECT_TRUE(eventually([&] { return failures.load() == 1; }));
    // Same session as before, so it is the lost health of the bridge that causes the new launch.
    EXPECT_EQ(mounter.mount(1, drive, {winfspMounterRequest(kToken1, "s1")})[0].letter, "F") << "the dead helper is replaced";
    EXPECT_EQ(launches.sessions.size(), 2u);
    mounter.shutdown();
    EXPECT_EQ(failures.load(), 1);
}

TEST(DriveWinFspMounter, LingeringHelperIsKilledAfterItsTime) {
    Launches launches;
    launches.lingers = true;
    webdav::testing::FakeDrive drive;
    WinFspMounter mounter(options(launches));
    ASSERT_EQ(mounter.mount(1, drive, {winfspMounterRequest(kToken1, "s1")})[0].letter, "F");
    mounter.shutdown();
    EXPECT_EQ(launches.processes[0]->waitedMs.load(), kHelperLeaveMs);
    // Exactly one kill, after wait() has answered false. The process is still held by Launches, so
    // its destructor has not counted yet.
    EXPECT_EQ(launches.processes[0]->terminated.load(), 1);
}

TEST(DriveWinFspMounter, MissingWinFspAndLaunchFailures) {
    Launches launches;
    // The helper starts normally but says that it has no file system, while the installation check
    // keeps answering true.
    launches.available = false;
    ManualClock clock;
    std::atomic<int> checks{0};
    webdav::testing::FakeDrive drive;
    WinFspMounter mounter(options(launches, &clock, &checks));
    EXPECT_TRUE(mounter.available());
    const auto outcomes = mounter.mount(1, drive, {winfspMounterRequest(kToken1, "s1"), winfspMounterRequest(kToken2, "s2")});
    // Both requests fail through a single launch, as the helper is ensured once per call and not
    // per share.
    ASSERT_EQ(outcomes.size(), 2u);
    for (const MountOutcome& o : outcomes) {
        EXPECT_EQ(o.error, "drive_helper_failed");
        EXPECT_EQ(o.letter, "");
    }
    EXPECT_EQ(launches.processes[0]->terminated.load() >= 1, true);
    EXPECT_FALSE(mounter.available()) << "the helper said WinFsp is missing";
    // Exactly 30000 ms after the check is still too early; the one more below makes it 30001 and
    // brings the second check.
    clock.advance(kInstallCheckMs);
    EXPECT_FALSE(mounter.available()) << "no new check before 30 s have passed";
    clock.advance(1);
    EXPECT_TRUE(mounter.available());
    // Four questions led to two checks, the first and the one after the interval.
    EXPECT_EQ(checks.load(), 2);

    launches.throwText = "no_interactive_session";
    const auto none = mounter.mount(4, drive, {winfspMounterRequest(kToken1, "s1")});
    EXPECT_EQ(none[0].error, "no_interactive_session");
    // A launch error with any other text reaches the caller as the general error, without its
    // details.
    launches.throwText = "Start helper (Windows 5)";
    EXPECT_EQ(mounter.mount(4, drive, {winfspMounterRequest(kToken1, "s1")})[0].error, "drive_helper_failed");
}

}  // namespace
}  // namespace host::drive::fs
