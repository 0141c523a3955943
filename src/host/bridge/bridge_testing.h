// Test doubles for the service bridge: a worker played by the test on the other end of a real
// pipe pair, recorders for the client's messages and the operational events, and fakes of the
// neighbouring relays that record calls and fail on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge/service_bridge.h"

namespace host::testing {

// One recorded "hostAction": key → value (values below 0 are kept as given).
using RecordedEvent = std::map<std::string, std::int64_t>;

// One value of a recorded event; -999 when the event has no such key.
inline std::int64_t valueOf(const RecordedEvent& e, const char* key) {
    auto it = e.find(key);
    return it == e.end() ? -999 : it->second;
}

class EventRecorder {
public:
    HostActionLog log();
    std::vector<RecordedEvent> all();
    // Events with that action (and stage, when given).
    std::vector<RecordedEvent> find(std::int64_t action, std::optional<std::int64_t> stage = {});
    // Waits until an event with that action exists.
    bool waitFor(std::int64_t action, std::int64_t timeoutMs = 10000);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

class SinkRecorder {
public:
    OutputSink sink();
    std::vector<std::string> texts();
    std::size_t binaryCount();
    // Waits until a text message containing `part` arrived.
    bool waitForText(const std::string& part, std::int64_t timeoutMs = 10000);
    bool waitForBinary(std::size_t count, std::int64_t timeoutMs = 10000);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::size_t binary_ = 0;
};

// The worker's end of the pipe, driven by a test script on its own thread.
class ScriptedWorkerEnd {
public:
    explicit ScriptedWorkerEnd(PipeHandle end) : end_(std::move(end)) {}
    bool sendText(const std::string& text);
    bool sendBinary(std::vector<std::uint8_t> bytes);
    // The next text frame within timeoutMs; binary frames are skipped.
    std::optional<std::string> readText(std::int64_t timeoutMs = 10000);
    // Reads until a text frame containing `part` arrives.
    std::optional<std::string> readUntil(const std::string& part, std::int64_t timeoutMs = 10000);
    std::atomic<bool> stop{false};

private:
    PipeHandle end_;
    std::mutex writeMutex_;
};

// How the fake worker launch behaves.
struct FakeWorkerPlan {
    bool failLaunch = false;
    // With failLaunch: the launch fails on this Windows error of the worker pipe's creation, as
    // a pipe name too long to be made does (206); 0 fails with a plain error.
    std::uint32_t launchWindowsError = 0;
    // The process is created, then its connection fails: the launch tears it down (filling the
    // slots as a reap does) and throws.
    bool failAfterCreate = false;
    bool processEndedAtProbe = false;
    std::optional<std::uint32_t> exitCode;  // of an ended process
    // Slots filled at reap.
    bool exitedAtReap = true;
    bool reportExit = false;
    bool exitedBeforeJobClose = false;
    std::uint64_t runTimeMs = 0;
    ProcessValue retained = 0;
    ProcessValue process = 0;  // the worker's process value for identity checks
    // The worker's behaviour; it ends when the function returns.
    std::function<void(ScriptedWorkerEnd& worker)> script;
};

class FakeWorkerLauncher {
public:
    SessionWorkerLauncher launcher();
    void setPlan(FakeWorkerPlan plan);
    int launches() const { return launches_.load(); }
    // The teardown grace each launch was asked for, in order (unset: the launch's own).
    std::vector<std::optional<std::int64_t>> graces();
    // Joins every script thread (the pipes are closed by then).
    void joinAll();
    ~FakeWorkerLauncher() { joinAll(); }

private:
    std::mutex mutex_;
    FakeWorkerPlan plan_;
    std::vector<std::thread> scripts_;
    std::vector<std::optional<std::int64_t>> graces_;
    std::atomic<int> launches_{0};
};

class FakeTrackRelay : public TrackRelay {
public:
    void open(const TrackRelayOpen& request, TrackRelayCallbacks callbacks) override;
    bool waitConnected(std::int64_t timeoutMs) override;
    bool enqueue(bool isText, std::vector<std::uint8_t> bytes) override;
    void closeConnection() override { closed++; }
    // As the real relay's thread does, an ended relay reports its end through `failed`, also on stop.
    void stop() override;
    int run(const TrackRelayOpen&, TrackRelayStatus&) override { return kTrackRelayStopped; }
    void clearQueueLocked() override {}

    bool failOpen = false;
    bool failDuringOpen = false;  // calls the failed callback inside open
    bool connects = true;
    bool refuseFrames = false;
    std::atomic<int> opens{0}, closed{0}, stops{0}, frames{0};
    // The text frames taken, in order.
    std::vector<std::string> texts();
    // Waits until a taken text frame contains `part`.
    bool waitForText(const std::string& part, std::int64_t timeoutMs = 10000);

private:
    std::mutex textMutex_;
    std::condition_variable textChanged_;
    std::vector<std::string> texts_;
};

class FakeClipboardRelay : public ClipboardRelay {
public:
    void start(const std::string& sessionId, const std::string& url,
               std::function<void(const std::string&)> fromClient) override;
    void stop() override { stops++; }
    std::uint64_t generation() override { return 4; }
    void queueForClient(std::uint64_t generation, std::string payload) override;
    void recordDiagnostics(const std::string&, const Json&) override { diagnostics++; }

    std::mutex mutex;
    std::function<void(const std::string&)> fromClient;
    std::vector<std::pair<std::uint64_t, std::string>> queued;
    std::atomic<int> stops{0}, diagnostics{0};
};

// One redirection double that serves print and USB.
class FakeRedirection : public PrintRedirection, public UsbRedirection {
public:
    void start(const Json&, const std::string&, std::uint32_t) override {
        starts++;
        if (failStart) throw std::runtime_error("redirection failed");
    }
    void stop() override { stops++; }
    bool failStart = false;
    std::atomic<int> starts{0}, stops{0};
};

// A QEMU console hand-off whose worker the test plays: with install, the bridge has a QEMU
// console, native display mode, a native display state of its own and the machine of the
// proof, and its hand-off worker answers the prepare with workerReason (ok for the two
// successes). The worker asks for authority first when askAuthority is set.
struct FakeQemuConsole {
    std::string workerReason = "qemu_console_restored";
    bool okWithAnyReason = false;  // "ok":true whatever the reason
    bool askAuthority = false;
    std::string authorityLeaseKey = "lease-key";
    std::atomic<bool> holdWorker{false};  // the worker waits (bounded) until cleared or stopped
    std::atomic<bool> holdPastStop{false};  // ... and a stop does not end that wait
    std::atomic<bool> prepareReached{false};  // the worker was handed its prepare
    bool survives = false;                // the worker outlives its teardown until `ended`
    std::atomic<bool> ended{false};
    std::atomic<int> launches{0};
    std::atomic<bool> authorityGranted{false};

    void install(BridgePlatform& p);
    void install(BridgeNeighbours& n);
};

inline constexpr char kQemuOperationId[] = "6b0e8f0a-0c3b-4a8e-9f51-2f4d7c9a1e55";
inline constexpr char kQemuNonce[] = "qemuNonceAbcdefghijklmnopqrstuvwxyz01234567";
inline constexpr char kQemuMachine[] = "4c4c4544-0042-3510-8052-b2c04f564e31";
// {"type":"host.qemu-console.<kind>","protocol":"qemu-console-v2",<correlation>,<extra>}
Json qemuConsoleMessage(const std::string& kind, const std::string& extraMembers = "",
                        const std::string& operationId = kQemuOperationId);
Json qemuConsolePrepare(const std::string& operationId = kQemuOperationId);
// Sends a prepare and waits (bounded) for its result; true when it leased the console.
bool leaseQemuConsole(ServiceBridge& bridge, SinkRecorder& replies);

// A bridge over fakes: unlocked active session 7, real pipe I/O of the build.
struct BridgeHarness {
    FakeQemuConsole* qemu = nullptr;  // installed into platform() and neighbours() when set
    EventRecorder events;
    SinkRecorder client;
    FakeWorkerLauncher workers;
    std::shared_ptr<FakeTrackRelay> trackRelay = std::make_shared<FakeTrackRelay>();
    std::shared_ptr<FakeClipboardRelay> clipboard = std::make_shared<FakeClipboardRelay>();
    std::shared_ptr<FakeRedirection> print = std::make_shared<FakeRedirection>();
    std::shared_ptr<FakeRedirection> usb = std::make_shared<FakeRedirection>();
    std::atomic<std::uint32_t> activeSession{7};
    std::atomic<bool> unlocked{true};
    std::atomic<bool> processEnded{false};
    std::atomic<int> closedProcesses{0};

    BridgePlatform platform();
    BridgeNeighbours neighbours();
    std::unique_ptr<ServiceBridge> make(BridgeNeighbours n);
    std::unique_ptr<ServiceBridge> make() { return make(neighbours()); }
};

Json sessionStart(const std::string& id, const std::string& extraMembers = "");

}  // namespace host::testing
