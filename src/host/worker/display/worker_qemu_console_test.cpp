// The hand-off worker's reading of "worker.qemu-console.prepare": what it refuses before any
// display is touched, and what it hands the topology change (proof, authority, deadline).
#include <gtest/gtest.h>

#include "host/worker/display/worker_qemu_console.h"

namespace host {
namespace {

constexpr std::int64_t kNow = 700000;
constexpr char kCorrelation[] =
    R"("operationId":"6b0e8f0a-0c3b-4a8e-9f51-2f4d7c9a1e55","nonce":"qemuNonceAbcdefghijklmnopqrstuvwxyz01234567")";

std::string prepare(const std::string& model, const std::string& leaseKey, std::int64_t deadline,
                    const std::string& extra = "") {
    return std::string(R"({"type":"worker.qemu-console.prepare","protocol":"qemu-console-v2",)") + kCorrelation +
           R"(,"machineUuid":"4C4C4544-0042-3510-8052-B2C04F564E31","model":")" + model + R"(","leaseKey":")" + leaseKey +
           R"(","workerDeadlineMs":)" + std::to_string(deadline) + extra + "}";
}

std::string answer(const char* rest) {
    return std::string(R"({"type":"worker.qemu-console.result","protocol":"qemu-console-v2",)") + kCorrelation + "," +
           rest + "}";
}

struct Recorder {
    int authorities = 0;
    std::string leaseKey;
    std::int64_t deadline = 0;

    QemuConsolePrepareAccess access() {
        QemuConsolePrepareAccess a;
        a.steadyNow = [] { return kNow; };
        a.makeAccess = [] {
            QemuConsoleWorkerAccess w;
            w.display = defaultDisplayV2Access();
            w.display.queryCcd = [] { return NativeCcdData{}; };
            w.display.configure = [](const NativeCcdData&, std::uint32_t) { return 0; };
            w.display.readTargets = [] { return std::vector<NativeDisplayTarget>{}; };
            w.display.now = [] { return std::uint64_t{5000}; };  // another clock than the service's
            w.machineUuid = [] { return std::string("4c4c4544-0042-3510-8052-b2c04f564e31"); };
            w.remoteSession = [] { return false; };
            w.adapterIdentity = [](DisplayConfigLuid) { return std::optional<NativeConsoleAdapterIdentity>(); };
            return w;
        };
        a.authority = [this](const DisplayOperationCorrelation& c, const std::string& key, std::int64_t d) {
            ++authorities;
            EXPECT_EQ(c.operationId, "6b0e8f0a-0c3b-4a8e-9f51-2f4d7c9a1e55");
            leaseKey = key;
            deadline = d;
            return false;
        };
        return a;
    }
};

TEST(QemuConsoleWorkerPrepare, RefusalsBeforeAnyDisplayIsTouched) {
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"leaseKey of 2049 bytes", prepare("std", std::string(2049, 'k'), kNow + 5000)},
        {"empty leaseKey", prepare("std", "", kNow + 5000)},
        {"deadline 18001 ms ahead", prepare("std", "key", kNow + 18001)},
        {"deadline passed", prepare("std", "key", kNow)},
        {"model STD", prepare("STD", "key", kNow + 5000)},
        {"a ninth member", prepare("std", "key", kNow + 5000, R"(,"extra":1)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        EXPECT_EQ(runQemuConsolePrepare(parseControlJson(c.message), r.access()),
                  answer(R"("ok":false,"attempted":false,"workerQuiescent":false,"reason":"qemu_console_unavailable")"));
        EXPECT_EQ(r.authorities, 0);
    }
}

TEST(QemuConsoleWorkerPrepare, TheChangeAsksForAuthorityUnderThePreparesTerms) {
    Recorder r;
    const std::string key(2048, 'k');
    EXPECT_EQ(runQemuConsolePrepare(parseControlJson(prepare("std", key, kNow + 18000)), r.access()),
              answer(R"("ok":false,"attempted":false,"workerQuiescent":false,"reason":"qemu_console_cancelled")"));
    EXPECT_EQ(r.authorities, 1);
    EXPECT_EQ(r.leaseKey, key);
    EXPECT_EQ(r.deadline, kNow + 18000);
}

TEST(QemuConsoleWorkerPrepare, AnUnreadableCorrelationIsNotAnswered) {
    Recorder r;
    std::string text = prepare("std", "key", kNow + 5000);
    text.replace(text.find("qemuNonce"), 4, "q!e?");
    EXPECT_THROW(runQemuConsolePrepare(parseControlJson(text), r.access()), std::runtime_error);
}

}  // namespace
}  // namespace host
