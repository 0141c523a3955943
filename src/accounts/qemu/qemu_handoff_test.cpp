// The service's conversation with a fake hand-off worker, then the final store and the polls.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <utility>

#include "accounts/qemu/qemu_handoff.h"

namespace host {
namespace {

constexpr char kOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kNonce[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
constexpr char kLeaseKey[] = "sig-1";
// An arbitrary clock value. The worker deadline follows from it: 50000 + 18000 = 68000, the number
// in the expected prepare text.
constexpr std::int64_t kStart = 50'000;

// Writes the four members that both kinds of message share. The extra text has to start with a
// comma, and decides whether the count comes to 5 (authority) or 8 (result).
std::string fromWorker(const std::string& type, const std::string& more) {
    return R"({"type":")" + type + R"(","protocol":"qemu-console-v2","operationId":")" + kOperation + R"(","nonce":")" +
           kNonce + "\"" + more + "}";
}

std::string authority(const std::string& key = kLeaseKey) {
    return fromWorker("worker.qemu-console.authority", R"(,"leaseKey":")" + key + "\"");
}

// Reports workerQuiescent as false throughout, while most outcomes below expect true: the value
// has to come from the teardown, not from the worker's word.
std::string result(bool ok, const std::string& reason) {
    return fromWorker("worker.qemu-console.result", std::string(R"(,"ok":)") + (ok ? "true" : "false") +
                                                        R"(,"attempted":true,"workerQuiescent":false,"reason":")" +
                                                        reason + "\"");
}

// The hand-off owns the worker and destroys it on return unless it survives, so the script and the
// record of what was sent live in a shared block that the test can read afterwards.
struct FakeWorker : QemuHandOffWorker {
    struct Shared {
        std::deque<std::optional<std::string>> incoming;  // nothing: a time-out or a binary frame
        std::vector<std::string> sent;
        bool exitsOnReap = true;
        // Separate from exitsOnReap, so that a process can outlive its teardown and end later.
        bool ended = false;
        bool reaped = false;
    };
    explicit FakeWorker(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
    bool send(const std::string& text, std::int64_t) override {
        shared->sent.push_back(text);
        return true;
    }
    std::optional<std::string> receive(std::int64_t, std::int64_t) override {
        // A script that has run out acts like a time-out, which ends the conversation instead of
        // leaving it waiting.
        if (shared->incoming.empty()) return std::nullopt;
        std::optional<std::string> next = shared->incoming.front();
        shared->incoming.pop_front();
        return next;
    }
    bool reap() override {
        shared->reaped = true;
        return shared->exitsOnReap;
    }
    bool ended() override { return shared->ended; }
    std::shared_ptr<Shared> shared;
};

// The defaults describe a hand-off that can succeed; a test changes just the condition it is
// about.
class QemuHandOffThread : public ::testing::Test {
public:
    QemuHandOffThread() {
        run.correlation = {kOperation, kNonce};
        run.workerDeadline = kStart + kQemuConsoleWorkerMs;
        run.cancelled = &cancelled;
        run.sessionId = 1;
        run.proof = {"4c4c4544-0042-3510-8052-b2c04f564e31", "std"};
        run.leaseKey = kLeaseKey;
        // Reads the member when called, so a test may replace the shared block after construction
        // and the next launch uses the new one.
        access.launchWorker = [this](std::uint32_t, const std::atomic<bool>&) {
            return std::make_unique<FakeWorker>(worker);
        };
        access.sessionIsTheUnlockedConsole = [](std::uint32_t session) { return session == 1; };
        // Changing currentSignature is enough to make the identity fail, since the comparison
        // happens at each call.
        access.identityHolds = [this](const std::string& key, const std::string&) { return key == currentSignature; };
        access.nowMs = [this] { return now; };
    }

    std::shared_ptr<FakeWorker::Shared> worker = std::make_shared<FakeWorker::Shared>();
    std::atomic<bool> cancelled{false};
    std::string currentSignature = kLeaseKey;
    // One second into the hand-off, 17 seconds before the worker deadline.
    std::int64_t now = kStart + 1000;
    QemuHandOffRun run;
    QemuHandOffAccess access;
};

TEST_F(QemuHandOffThread, Outcomes) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> incoming;
        std::function<void(QemuHandOffThread&)> change;
        // In order: ok, attempted, workerQuiescent, reason.
        QemuConsoleOutcome outcome;
        bool granted;  // the authority request was answered "ok":true
    };
    // With the key "sig-2" the ask is refused and the queued result stays unread, so the outcome
    // is cancelled. With "already active" no authority is asked for and the result alone decides.
    // Failures before the prepare leave attempted false; those after it make it true.
    const Case cases[] = {
        {"restored", {authority(), result(true, "qemu_console_restored")}, nullptr,
         {true, true, true, "qemu_console_restored"}, true},
        {"already active", {result(true, "qemu_console_active")}, nullptr, {true, true, true, "qemu_console_active"},
         false},
        {"another lease key", {authority("sig-2"), result(true, "qemu_console_restored")}, nullptr,
         {false, true, true, "qemu_console_cancelled"}, false},
        {"ok with the console inactive", {authority(), result(true, "qemu_console_inactive")}, nullptr,
         {false, true, true, "qemu_console_unavailable"}, true},
        {"a failure passed on", {authority(), result(false, "qemu_console_foreign_changed")}, nullptr,
         {false, true, true, "qemu_console_foreign_changed"}, true},
        {"an unknown reason", {result(false, "console_broke")}, nullptr, {false, true, true, "qemu_console_unavailable"},
         false},
        {"a binary or oversize frame", {std::nullopt}, nullptr, {false, true, true, "qemu_console_timeout"}, false},
        {"a 4097-byte message", {std::string(4097, ' ')}, nullptr, {false, true, true, "qemu_console_timeout"}, false},
        {"a result of another operation",
         {R"({"type":"worker.qemu-console.result","protocol":"qemu-console-v2","operationId":"00000000-1111-2222-3333-444444444444","nonce":")" +
          std::string(kNonce) + R"(","ok":true,"attempted":true,"workerQuiescent":false,"reason":"qemu_console_active"})"},
         nullptr, {false, true, true, "qemu_console_unavailable"}, false},
        {"the identity changed at the end", {authority(), result(true, "qemu_console_restored")},
         [](QemuHandOffThread& t) {
             t.access.identityHolds = [&t](const std::string&, const std::string&) {
                 // The first call compares the old "sig-1" and grants the ask, leaving "sig-3"
                 // behind. The second call, after the teardown, sees "sig-3" and fails, so the
                 // reported success is withdrawn.
                 return std::exchange(t.currentSignature, "sig-3") == kLeaseKey;
             };
         },
         {false, true, true, "qemu_console_identity_changed"}, true},
        {"past the worker deadline", {authority(), result(true, "qemu_console_restored")},
         [](QemuHandOffThread& t) { t.now = kStart + kQemuConsoleWorkerMs; },
         {false, true, true, "qemu_console_cancelled"}, false},
        {"the session no longer the console", {authority()},
         [](QemuHandOffThread& t) { t.run.sessionId = 2; }, {false, false, true, "qemu_console_cancelled"}, false},
        {"cancelled before the prepare", {authority()}, [](QemuHandOffThread& t) { t.cancelled = true; },
         {false, false, true, "qemu_console_cancelled"}, false},
        {"no worker", {},
         [](QemuHandOffThread& t) {
             t.access.launchWorker = [](std::uint32_t, const std::atomic<bool>&) -> std::unique_ptr<QemuHandOffWorker> {
                 // Not a known reason code, so the outcome shows the general one instead of this
                 // text.
                 throw std::runtime_error("worker_launch_failed");
             };
         },
         {false, false, true, "qemu_console_unavailable"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by the whole table, so what a case may have changed is put back
        // before the next one; otherwise a replaced launcher or identity check would leak into
        // later cases.
        worker = std::make_shared<FakeWorker::Shared>();
        worker->incoming.assign(c.incoming.begin(), c.incoming.end());
        cancelled = false;
        currentSignature = kLeaseKey;
        now = kStart + 1000;
        run.sessionId = 1;
        access.launchWorker = [this](std::uint32_t, const std::atomic<bool>&) {
            return std::make_unique<FakeWorker>(worker);
        };
        access.identityHolds = [this](const std::string& key, const std::string&) { return key == currentSignature; };
        // Runs after the reset, so its changes are the ones the hand-off sees.
        if (c.change) c.change(*this);
        const QemuHandOffEnd end = runQemuConsoleHandOffProtocol(run, access);
        EXPECT_EQ(end.outcome, c.outcome);
        // No case in the table clears exitsOnReap, so none may leave a worker behind.
        EXPECT_FALSE(end.survivor);
        bool granted = false;
        // The prepare message has no ok member, so a match can only come from an authority answer.
        for (const std::string& text : worker->sent) granted = granted || text.find(R"("ok":true)") != std::string::npos;
        EXPECT_EQ(granted, c.granted);
        // Nothing is sent when the launch throws or the checks before the prepare fail. Otherwise
        // the prepare has to come first.
        if (!worker->sent.empty()) {
            EXPECT_EQ(worker->sent.front(), qemuWorkerPrepareJson(run));
        }
    }
}

TEST_F(QemuHandOffThread, PrepareAndAuthorityTexts) {
    // The wrong key brings the refusal text. The result behind it is never read, so exactly two
    // messages go out.
    worker->incoming = {authority("other"), result(true, "qemu_console_restored")};
    runQemuConsoleHandOffProtocol(run, access);
    ASSERT_EQ(worker->sent.size(), 2u);
    // Compared as a whole string, so member order and spacing count too.
    EXPECT_EQ(worker->sent[0], std::string(R"({"type":"worker.qemu-console.prepare","protocol":"qemu-console-v2","operationId":")") +
                                   kOperation + R"(","nonce":")" + kNonce +
                                   R"(","machineUuid":"4c4c4544-0042-3510-8052-b2c04f564e31","model":"std","leaseKey":"sig-1","workerDeadlineMs":68000})");
    EXPECT_EQ(worker->sent[1], std::string(R"({"type":"worker.qemu-console.authority.result","protocol":"qemu-console-v2","operationId":")") +
                                   kOperation + R"(","nonce":")" + kNonce + R"(","ok":false})");
    // A refused hand-off has to tear its worker down as well.
    EXPECT_TRUE(worker->reaped);
}

TEST_F(QemuHandOffThread, ASurvivingWorkerKeepsTheConsoleTakenUntilAPollSeesItEnd) {
    worker->incoming = {authority(), result(true, "qemu_console_restored")};
    // The worker reports success, yet its process does not end: ok turns false, workerQuiescent
    // stays false and the worker is handed back as the survivor.
    worker->exitsOnReap = false;
    QemuHandOffEnd end = runQemuConsoleHandOffProtocol(run, access);
    EXPECT_EQ(end.outcome, (QemuConsoleOutcome{false, true, false, "qemu_console_unavailable"}));
    ASSERT_TRUE(end.survivor);

    QemuConsoleHandOffRecord record;
    record.workerDeadline = run.workerDeadline;
    record.cancelled = &cancelled;
    // Storing an outcome whose worker is not quiescent has to leave the console taken.
    storeQemuConsoleResult(record, end.outcome, now);
    EXPECT_TRUE(record.consoleTaken);
    // Refers to the survivor inside end, so end has to outlive the polls.
    const auto workerEnded = [&] { return end.survivor->ended(); };
    EXPECT_FALSE(pollQemuConsoleLease(record, now + 100, workerEnded).quiescent);
    EXPECT_TRUE(record.consoleTaken);
    // The process ends without a second teardown; the next poll has to notice it and release the
    // console.
    worker->ended = true;
    EXPECT_TRUE(pollQemuConsoleLease(record, now + 200, workerEnded).quiescent);
    EXPECT_FALSE(record.consoleTaken);
}

}  // namespace
}  // namespace host
