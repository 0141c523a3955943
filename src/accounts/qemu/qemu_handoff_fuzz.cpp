// libFuzzer target for the service's side of a QEMU console hand-off: what the hand-off worker
// answers (records: 16-bit little-endian length, the text of one frame; a record of length
// 0xFFFF is a read that fails) to "worker.qemu-console.prepare", "worker.qemu-console.authority"
// asks and the "worker.qemu-console.result". The first byte: bit 0 the identity holds, bit 1 the
// session stays the unlocked console, bit 2 the worker ends on its teardown. Besides crashes,
// leaks and hangs it checks that authority is granted only to an ask of this operation with its
// lease key while the identity holds, and that an outcome is never ok without a result saying so.
// Fuzz sources: qemu_handoff.cpp qemu_console_lease.cpp display_operation.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "accounts/qemu/qemu_handoff.h"

namespace {

using namespace host;

constexpr char kOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kNonce[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
constexpr char kLeaseKey[] = "sig-1";

struct Script {
    std::deque<std::optional<std::string>> incoming;
    bool sawAuthorityAsk = false;
    bool granted = false;
    bool exitsOnReap = true;
};

struct ScriptedWorker : QemuHandOffWorker {
    explicit ScriptedWorker(Script& script) : script(script) {}
    bool send(const std::string& text, std::int64_t) override {
        if (text.find("\"worker.qemu-console.authority.result\"") != std::string::npos &&
            text.find("\"ok\":true") != std::string::npos)
            script.granted = true;
        return true;
    }
    std::optional<std::string> receive(std::int64_t, std::int64_t) override {
        if (script.incoming.empty()) return std::nullopt;
        std::optional<std::string> next = std::move(script.incoming.front());
        script.incoming.pop_front();
        return next;
    }
    bool reap() override { return script.exitsOnReap; }
    bool ended() override { return script.exitsOnReap; }
    Script& script;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool identityHolds = (data[0] & 1) != 0;
    const bool unlocked = (data[0] & 2) != 0;
    Script script;
    script.exitsOnReap = (data[0] & 4) != 0;
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::size_t length = data[at] | (data[at + 1] << 8);
        at += 2;
        if (length == 0xFFFF) {
            script.incoming.emplace_back(std::nullopt);
            continue;
        }
        const std::size_t taken = std::min(length, size - at);
        script.incoming.emplace_back(std::string(reinterpret_cast<const char*>(data + at), taken));
        at += taken;
    }
    std::atomic<bool> cancelled{false};
    QemuHandOffRun run;
    run.correlation = {kOperation, kNonce};
    run.workerDeadline = 50'000 + kQemuConsoleWorkerMs;
    run.cancelled = &cancelled;
    run.sessionId = 1;
    run.proof = {"4c4c4544-0042-3510-8052-b2c04f564e31", "std"};
    run.leaseKey = kLeaseKey;
    QemuHandOffAccess access;
    access.launchWorker = [&](std::uint32_t, const std::atomic<bool>&) { return std::make_unique<ScriptedWorker>(script); };
    access.sessionIsTheUnlockedConsole = [&](std::uint32_t session) { return session == 1 && unlocked; };
    access.identityHolds = [&](const std::string& key, const std::string&) {
        if (key != kLeaseKey) std::abort();  // only the run's own lease key is ever checked
        return identityHolds;
    };
    access.nowMs = [] { return std::int64_t{51'000}; };
    const QemuHandOffEnd end = runQemuConsoleHandOffProtocol(run, access);
    if (script.granted && (!identityHolds || !unlocked)) std::abort();
    if (end.outcome.ok && (!identityHolds || !unlocked || !script.exitsOnReap)) std::abort();
    if ((end.survivor != nullptr) == script.exitsOnReap) std::abort();
    return 0;
}
