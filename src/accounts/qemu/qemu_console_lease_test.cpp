// The broker's QEMU console messages and the hand-off's lease, with the clock handed in.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "accounts/qemu/qemu_console_lease.h"

namespace host {
namespace {

constexpr char kOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kNonce[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

std::string message(const std::string& type, const std::string& more = "", const std::string& protocol = kQemuConsoleProtocol) {
    return R"({"type":")" + type + R"(","protocol":")" + protocol + R"(","operationId":")" + kOperation +
           R"(","nonce":")" + kNonce + "\"" + more + "}";
}

std::string thrownBy(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

DisplayOperationCorrelation correlation() { return {kOperation, kNonce}; }

TEST(QemuConsoleMessages, ClassifiedAndParsed) {
    const std::string uuid = R"(,"machineUuid":"4C4C4544-0042-3510-8052-B2C04F564E31","model":"std")";
    struct Case {
        const char* name;
        std::string text;
        QemuConsoleMessage kind;
        std::string prepareError;  // parseQemuConsoleRequest's, for the prepares
    };
    const Case cases[] = {
        {"prepare", message("host.qemu-console.prepare", uuid), QemuConsoleMessage::Prepare, ""},
        {"prepare with 7 members", message("host.qemu-console.prepare", uuid + R"(,"extra":1)"),
         QemuConsoleMessage::Prepare, "Invalid QEMU console request"},
        {"model STD", message("host.qemu-console.prepare", R"(,"machineUuid":"4c4c4544-0042-3510-8052-b2c04f564e31","model":"STD")"),
         QemuConsoleMessage::Prepare, "Invalid QEMU console proof"},
        {"all-zero machine", message("host.qemu-console.prepare", R"(,"machineUuid":"00000000-0000-0000-0000-000000000000","model":"std")"),
         QemuConsoleMessage::Prepare, "Invalid QEMU console proof"},
        {"unknown type", message("host.qemu-console.other", uuid), QemuConsoleMessage::Prepare,
         "Invalid QEMU console request"},
        {"renew", message("host.qemu-console.renew", R"(,"sequence":1)"), QemuConsoleMessage::Renew, ""},
        {"cancel", message("host.qemu-console.cancel"), QemuConsoleMessage::Cancel, ""},
        {"status", message("host.qemu-console.status"), QemuConsoleMessage::Status, ""},
        {"cancel with a fifth member", message("host.qemu-console.cancel", R"(,"x":1)"), QemuConsoleMessage::Ignored, ""},
        {"status with a fifth member", message("host.qemu-console.status", R"(,"x":1)"), QemuConsoleMessage::Ignored, ""},
        {"another protocol", message("host.qemu-console.prepare", uuid, "qemu-console-v1"), QemuConsoleMessage::Ignored,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json json = parseControlJson(c.text);
        EXPECT_EQ(classifyQemuConsoleMessage(json), c.kind);
        if (c.kind != QemuConsoleMessage::Prepare) continue;
        NativeConsoleModelProof proof;
        EXPECT_EQ(thrownBy([&] { proof = parseQemuConsoleRequest(json, false); }), c.prepareError);
        if (c.prepareError.empty()) {
            EXPECT_EQ(proof.machineUuid, "4c4c4544-0042-3510-8052-b2c04f564e31");
            EXPECT_EQ(proof.model, "std");
        }
    }
    EXPECT_EQ(thrownBy([] { classifyQemuConsoleMessage(parseControlJson(R"({"type":"host.qemu-console.status","protocol":"qemu-console-v2"})")); }),
              "Invalid display operation correlation");
}

TEST(QemuConsoleMessages, Renewals) {
    struct Case {
        std::string more;
        std::uint32_t sequence;  // 0: refused
    };
    const Case cases[] = {
        {R"(,"sequence":1)", 1},  {R"(,"sequence":4294967295)", 4294967295u},
        {R"(,"sequence":0)", 0},  {R"(,"sequence":4294967296)", 0},
        {R"(,"sequence":1.5)", 0}, {R"(,"sequence":"1")", 0},
        {R"(,"sequence":1,"x":2)", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more);
        const Json json = parseControlJson(message("host.qemu-console.renew", c.more));
        std::uint32_t sequence = 0;
        const std::string error = thrownBy([&] { sequence = parseQemuConsoleRenewal(json); });
        EXPECT_EQ(error, c.sequence == 0 ? "Invalid QEMU console renewal" : "");
        EXPECT_EQ(sequence, c.sequence);
    }
}

TEST(QemuConsoleMessages, Replies) {
    EXPECT_EQ(qemuConsoleHeldJson(correlation(), 3),
              std::string(R"({"type":"host.qemu-console.held","protocol":"qemu-console-v2","operationId":")") + kOperation +
                  R"(","nonce":")" + kNonce + R"(","sequence":3,"leaseMs":30000})");
    EXPECT_EQ(qemuConsoleResultJson(correlation(), true, true, false, "qemu_console_restored", "host.qemu-console.result"),
              std::string(R"({"type":"host.qemu-console.result","protocol":"qemu-console-v2","operationId":")") +
                  kOperation + R"(","nonce":")" + kNonce +
                  R"(","ok":true,"attempted":true,"workerQuiescent":false,"reason":"qemu_console_restored"})");
    // Unknown reasons never reach the broker.
    EXPECT_NE(qemuConsoleResultJson(correlation(), false, false, true, "qemu_console_Busy", "x").find(
                  R"("reason":"qemu_console_unavailable")"),
              std::string::npos);
    EXPECT_EQ(knownQemuConsoleReason("qemu_console_busy"), "qemu_console_busy");
    EXPECT_EQ(knownQemuConsoleReason("console_busy"), "qemu_console_unavailable");
}

class QemuConsoleLease : public ::testing::Test {
protected:
    QemuConsoleLease() {
        record.correlation = correlation();
        record.workerDeadline = kPrepared + kQemuConsoleWorkerMs;
        record.cancelled = &cancelled;
    }
    // The hand-off succeeds at `now` with its worker ended.
    void succeed(std::int64_t now) {
        storeQemuConsoleResult(record, {true, true, true, "qemu_console_restored"}, now);
    }

    static constexpr std::int64_t kPrepared = 1'000'000;
    std::atomic<bool> cancelled{false};
    QemuConsoleHandOffRecord record;
};

TEST_F(QemuConsoleLease, SuccessStartsTheLeaseThatEachNextSequenceRenews) {
    succeed(kPrepared + 5000);
    EXPECT_TRUE(record.leaseActive);
    EXPECT_EQ(record.lastSequence, 0u);
    EXPECT_EQ(record.leaseDeadline, kPrepared + 5000 + 30000);
    EXPECT_TRUE(record.consoleTaken);
    ASSERT_TRUE(reportedQemuConsoleResult(record));
    EXPECT_TRUE(reportedQemuConsoleResult(record)->ok);

    std::int64_t now = kPrepared + 5000;
    for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
        SCOPED_TRACE(sequence);
        now += 10000;
        const QemuConsoleRenewal renewal = renewQemuConsoleLease(record, sequence, true, now);
        EXPECT_EQ(renewal.held, sequence);
        EXPECT_FALSE(renewal.result);
        EXPECT_EQ(record.leaseDeadline, now + 30000);
    }
    struct Case {
        const char* name;
        std::uint32_t sequence;
    };
    for (const Case c : {Case{"repeat", 3}, Case{"gap", 5}, Case{"back", 1}}) {
        SCOPED_TRACE(c.name);
        const QemuConsoleRenewal renewal = renewQemuConsoleLease(record, c.sequence, true, now + 1000);
        EXPECT_FALSE(renewal.held);
        EXPECT_FALSE(renewal.result);
        EXPECT_EQ(record.lastSequence, 3u);
        EXPECT_EQ(record.leaseDeadline, now + 30000);
    }
}

TEST_F(QemuConsoleLease, ARenewalTooLateEndsTheLeaseAndThePollSettlesTheRelease) {
    succeed(kPrepared + 5000);
    const QemuConsoleRenewal late = renewQemuConsoleLease(record, 1, true, kPrepared + 35000);
    EXPECT_TRUE(late.leaseEnded);
    EXPECT_FALSE(late.held);
    ASSERT_TRUE(late.result);
    EXPECT_EQ(*late.result, (QemuConsoleOutcome{false, true, true, "qemu_console_timeout"}));
    EXPECT_TRUE(cancelled.load());
    EXPECT_TRUE(record.consoleTaken);  // until the release is settled

    const QemuConsolePoll poll = pollQemuConsoleLease(record, kPrepared + 35001, nullptr);
    EXPECT_TRUE(poll.quiescent);
    EXPECT_TRUE(poll.needsSettling);
    markQemuConsoleReleased(record);
    EXPECT_FALSE(record.consoleTaken);
    EXPECT_FALSE(pollQemuConsoleLease(record, kPrepared + 35002, nullptr).needsSettling);
}

TEST_F(QemuConsoleLease, EndsWithoutARenewal) {
    struct Case {
        const char* name;
        std::function<void(QemuConsoleHandOffRecord&, std::int64_t&)> before;
        bool identityOk;
        const char* reason;
    };
    const Case cases[] = {
        {"a poll past the deadline", [](QemuConsoleHandOffRecord& r, std::int64_t& now) {
             now = r.leaseDeadline;
             pollQemuConsoleLease(r, now, nullptr);
         },
         true, "qemu_console_timeout"},
        {"the last sequence used up", [](QemuConsoleHandOffRecord& r, std::int64_t& now) {
             r.lastSequence = 4294967295u;
             EXPECT_FALSE(renewQemuConsoleLease(r, 0, true, now).held);  // wraps to 0, never accepted
             now = r.leaseDeadline;
         },
         true, "qemu_console_timeout"},
        {"the identity lost", [](QemuConsoleHandOffRecord&, std::int64_t&) {}, false, "qemu_console_identity_changed"},
        {"a cancel", [](QemuConsoleHandOffRecord& r, std::int64_t&) { cancelQemuConsole(r); }, true,
         "qemu_console_cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cancelled = false;
        record = QemuConsoleHandOffRecord{};
        record.correlation = correlation();
        record.workerDeadline = kPrepared + kQemuConsoleWorkerMs;
        record.cancelled = &cancelled;
        succeed(kPrepared + 5000);
        std::int64_t now = kPrepared + 6000;
        c.before(record, now);
        const QemuConsoleRenewal renewal = renewQemuConsoleLease(record, record.lastSequence + 1, c.identityOk, now);
        EXPECT_FALSE(renewal.held);
        ASSERT_TRUE(renewal.result);
        EXPECT_FALSE(renewal.result->ok);
        EXPECT_EQ(renewal.result->reason, c.reason);
        EXPECT_FALSE(reportedQemuConsoleResult(record)->ok);
        EXPECT_TRUE(pollQemuConsoleLease(record, now, nullptr).needsSettling);
    }
}

TEST_F(QemuConsoleLease, TheFinalStoreOverridesSuccessAfterACancelOrTheWorkerDeadline) {
    struct Case {
        const char* name;
        bool cancel;
        std::int64_t at;
        const char* reason;
        bool lease;
    };
    const Case cases[] = {
        {"in time", false, kPrepared + kQemuConsoleWorkerMs - 1, "qemu_console_restored", true},
        {"at the worker deadline", false, kPrepared + kQemuConsoleWorkerMs, "qemu_console_timeout", false},
        {"cancelled", true, kPrepared + 1000, "qemu_console_cancelled", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cancelled = c.cancel;
        record = QemuConsoleHandOffRecord{};
        record.workerDeadline = kPrepared + kQemuConsoleWorkerMs;
        record.cancelled = &cancelled;
        const QemuConsoleOutcome sent = storeQemuConsoleResult(record, {true, true, true, "qemu_console_restored"}, c.at);
        EXPECT_EQ(sent.ok, c.lease);
        EXPECT_EQ(sent.reason, c.reason);
        EXPECT_EQ(record.leaseActive, c.lease);
        EXPECT_EQ(record.consoleTaken, c.lease);
    }
}

TEST_F(QemuConsoleLease, AWorkerThatOutlivedTheHandOffKeepsTheConsoleUntilAPollSeesItEnd) {
    storeQemuConsoleResult(record, {true, true, false, "qemu_console_restored"}, kPrepared + 5000);
    EXPECT_FALSE(record.leaseActive);
    EXPECT_TRUE(record.consoleTaken);
    EXPECT_FALSE(reportedQemuConsoleResult(record)->ok);

    bool ended = false;
    const auto workerEnded = [&] { return ended; };
    EXPECT_FALSE(pollQemuConsoleLease(record, kPrepared + 6000, workerEnded).quiescent);
    EXPECT_TRUE(record.consoleTaken);
    ended = true;
    const QemuConsolePoll poll = pollQemuConsoleLease(record, kPrepared + 7000, workerEnded);
    EXPECT_TRUE(poll.quiescent);
    EXPECT_TRUE(poll.changed);
    EXPECT_FALSE(poll.needsSettling);  // no lease was granted
    EXPECT_FALSE(record.consoleTaken);
}

TEST_F(QemuConsoleLease, BeforeCompletion) {
    EXPECT_FALSE(reportedQemuConsoleResult(record));
    EXPECT_FALSE(pollQemuConsoleLease(record, kPrepared + 1000, [] { return true; }).quiescent);
    const QemuConsoleRenewal renewal = renewQemuConsoleLease(record, 1, true, kPrepared + 1000);
    EXPECT_FALSE(renewal.held);
    EXPECT_FALSE(renewal.result);
    // A cancel is answered at once; the running hand-off sends its own result later.
    EXPECT_EQ(cancelQemuConsole(record), (QemuConsoleOutcome{false, false, false, "qemu_console_cancelled"}));
    EXPECT_TRUE(cancelled.load());
    EXPECT_TRUE(record.consoleTaken);
    const QemuConsoleOutcome final = storeQemuConsoleResult(record, {true, true, true, "qemu_console_restored"}, kPrepared + 2000);
    EXPECT_EQ(final, (QemuConsoleOutcome{false, true, true, "qemu_console_cancelled"}));
    EXPECT_FALSE(record.consoleTaken);
}

}  // namespace
}  // namespace host
