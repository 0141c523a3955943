#include "host/bridge/bridge_testing.h"

#include <chrono>
#include <deque>

#include "foundation/platform/windows_error.h"
#include "foundation/time/clocks.h"
#include "foundation/time/wait_testing.h"
#include "pipe/pipe_testing.h"

namespace host::testing {
namespace {

auto deadlineAfter(std::int64_t ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

class FakeSessionWorker : public SessionWorker {
public:
    FakeSessionWorker(PipeHandle pipe, FakeWorkerPlan plan, SessionWorkerSlots& slots)
        : pipe_(std::move(pipe)), plan_(std::move(plan)), slots_(slots) {}
    ~FakeSessionWorker() override { reap(); }
    PipeHandle pipe() const override { return pipe_; }
    ProcessValue process() const override { return plan_.process; }
    std::uint32_t waitProcess(std::uint32_t&) override { return plan_.processEndedAtProbe ? 0 : 258; }
    bool exitCode(std::uint32_t& code, std::uint32_t& error) override {
        if (!plan_.exitCode) {
            error = 5;
            return false;
        }
        code = *plan_.exitCode;
        return true;
    }
    void reap() override {
        if (reaped_) return;
        reaped_ = true;
        platformPipeIoAccess().cancelAndClose(pipe_);
        slots_.exited = plan_.exitedAtReap;
        slots_.retained = plan_.retained;
        if (plan_.reportExit) {
            slots_.exitCodeKnown = plan_.exitCode.has_value();
            slots_.exitCode = plan_.exitCode.value_or(0);
            slots_.exitedBeforeJobClose = plan_.exitedBeforeJobClose;
            slots_.runTimeMs = plan_.runTimeMs;
        }
    }

private:
    PipeHandle pipe_;
    FakeWorkerPlan plan_;
    SessionWorkerSlots& slots_;
    bool reaped_ = false;
};

}  // namespace

HostActionLog EventRecorder::log() {
    return [this](const std::vector<HostActionValue>& values) {
        RecordedEvent event;
        for (const HostActionValue& v : values) event[v.key] = v.value;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    };
}

std::vector<RecordedEvent> EventRecorder::all() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> EventRecorder::find(std::int64_t action, std::optional<std::int64_t> stage) {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> found;
    for (const RecordedEvent& e : events_) {
        auto a = e.find("action");
        if (a == e.end() || a->second != action) continue;
        if (stage) {
            auto s = e.find("stage");
            if (s == e.end() || s->second != *stage) continue;
        }
        found.push_back(e);
    }
    return found;
}

bool EventRecorder::waitFor(std::int64_t action, std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadlineAfter(timeoutMs), [&] {
        for (const RecordedEvent& e : events_) {
            auto a = e.find("action");
            if (a != e.end() && a->second == action) return true;
        }
        return false;
    });
}

OutputSink SinkRecorder::sink() {
    return [this](bool isText, std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        if (isText)
            texts_.emplace_back(bytes.begin(), bytes.end());
        else
            ++binary_;
        changed_.notify_all();
    };
}

std::vector<std::string> SinkRecorder::texts() {
    std::lock_guard lock(mutex_);
    return texts_;
}

std::size_t SinkRecorder::binaryCount() {
    std::lock_guard lock(mutex_);
    return binary_;
}

bool SinkRecorder::waitForText(const std::string& part, std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadlineAfter(timeoutMs), [&] {
        for (const std::string& t : texts_)
            if (t.find(part) != std::string::npos) return true;
        return false;
    });
}

bool SinkRecorder::waitForBinary(std::size_t count, std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadlineAfter(timeoutMs), [&] { return binary_ >= count; });
}

bool ScriptedWorkerEnd::sendText(const std::string& text) {
    return writePipeMessage(end_, true, std::vector<std::uint8_t>(text.begin(), text.end()), stop, writeMutex_, nullptr);
}

bool ScriptedWorkerEnd::sendBinary(std::vector<std::uint8_t> bytes) {
    return writePipeMessage(end_, false, std::move(bytes), stop, writeMutex_, nullptr);
}

std::optional<std::string> ScriptedWorkerEnd::readText(std::int64_t timeoutMs) {
    const std::int64_t deadline = steadyMilliseconds() + timeoutMs;
    while (steadyMilliseconds() < deadline) {
        bool isText = false;
        std::vector<std::uint8_t> payload;
        PipeDeadline limit{deadline};
        if (!readPipeMessage(end_, isText, payload, stop, 0, &limit, nullptr)) return std::nullopt;
        if (isText) return std::string(payload.begin(), payload.end());
    }
    return std::nullopt;
}

std::optional<std::string> ScriptedWorkerEnd::readUntil(const std::string& part, std::int64_t timeoutMs) {
    const std::int64_t deadline = steadyMilliseconds() + timeoutMs;
    for (;;) {
        const std::int64_t left = deadline - steadyMilliseconds();
        if (left <= 0) return std::nullopt;
        std::optional<std::string> text = readText(left);
        if (!text) return std::nullopt;
        if (text->find(part) != std::string::npos) return text;
    }
}

SessionWorkerLauncher FakeWorkerLauncher::launcher() {
    return [this](std::uint32_t, const std::atomic<bool>&, SessionWorkerSlots& slots) -> std::unique_ptr<SessionWorker> {
        FakeWorkerPlan plan;
        {
            std::lock_guard lock(mutex_);
            plan = plan_;
            graces_.push_back(slots.boundGraceMs);
        }
        launches_++;
        if (plan.failLaunch && plan.launchWindowsError != 0) throw WindowsOperationError("Worker pipe", plan.launchWindowsError);
        if (plan.failLaunch) throw std::runtime_error("Launch interactive worker (Windows 5)");
        if (plan.failAfterCreate) {
            slots.launched = true;
            slots.exited = plan.exitedAtReap;
            slots.retained = plan.retained;
            throw std::runtime_error("Worker connection timeout");
        }
        auto [server, client] = makePipePair();
        slots.launched = true;
        auto script = plan.script;
        {
            std::lock_guard lock(mutex_);
            scripts_.emplace_back([client = client, script] {
                ScriptedWorkerEnd worker(client);
                if (script) script(worker);
                platformPipeIoAccess().cancelAndClose(client);
            });
        }
        return std::make_unique<FakeSessionWorker>(server, std::move(plan), slots);
    };
}

std::vector<std::optional<std::int64_t>> FakeWorkerLauncher::graces() {
    std::lock_guard lock(mutex_);
    return graces_;
}

void FakeWorkerLauncher::setPlan(FakeWorkerPlan plan) {
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
}

void FakeWorkerLauncher::joinAll() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(scripts_);
    }
    for (std::thread& t : threads) t.join();
}

void FakeTrackRelay::open(const TrackRelayOpen&, TrackRelayCallbacks c) {
    opens++;
    if (failOpen) throw std::runtime_error("relay open failed");
    callbacks = std::move(c);
    if (failDuringOpen && callbacks.failed) callbacks.failed();
}

void FakeTrackRelay::stop() {
    stops++;
    std::function<void()> failed;
    std::swap(failed, callbacks.failed);
    if (failed) failed();
}

bool FakeTrackRelay::waitConnected(std::int64_t) { return connects; }

bool FakeTrackRelay::enqueue(bool isText, std::vector<std::uint8_t> bytes) {
    if (refuseFrames) return false;
    if (isText) {
        std::lock_guard lock(textMutex_);
        texts_.emplace_back(bytes.begin(), bytes.end());
        textChanged_.notify_all();
    }
    frames++;
    return true;
}

std::vector<std::string> FakeTrackRelay::texts() {
    std::lock_guard lock(textMutex_);
    return texts_;
}

bool FakeTrackRelay::waitForText(const std::string& part, std::int64_t timeoutMs) {
    std::unique_lock lock(textMutex_);
    return textChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const std::string& t : texts_)
            if (t.find(part) != std::string::npos) return true;
        return false;
    });
}

void FakeClipboardRelay::start(const std::string&, const std::string&, std::function<void(const std::string&)> f) {
    std::lock_guard lock(mutex);
    fromClient = std::move(f);
}

void FakeClipboardRelay::queueForClient(std::uint64_t generation, std::string payload) {
    std::lock_guard lock(mutex);
    queued.emplace_back(generation, std::move(payload));
}

BridgePlatform BridgeHarness::platform() {
    BridgePlatform p;
    p.timings.readTimeoutMs = 10000;
    p.timings.mediaStallMs = 60000;
    p.timings.relayConnectMs = 100;
    p.timings.stopReportWaitMs = 5000;
    p.activeUserSessionId = [this] { return activeSession.load(); };
    p.isSessionUnlocked = [this](std::uint32_t id) { return id != 0xFFFFFFFFu && unlocked.load(); };
    p.isActiveConsoleUserSession = [this](std::uint32_t id) { return id == activeSession.load(); };
    p.pipeIo = platformPipeIoAccess();
    p.launchWorker = workers.launcher();
    p.processEnded = [this](ProcessValue) { return processEnded.load(); };
    p.closeProcess = [this](ProcessValue) { closedProcesses++; };
    p.hostAction = events.log();
    if (qemu) qemu->install(p);
    return p;
}

BridgeNeighbours BridgeHarness::neighbours() {
    BridgeNeighbours n;
    n.trackRelay = trackRelay;
    n.clipboard = clipboard;
    n.print = print;
    n.usb = usb;
    if (qemu) qemu->install(n);
    return n;
}

namespace {

constexpr std::uint32_t kFakeServicePid = 4242;

// Answers the prepare (after an authority exchange when asked) and then ends, or stays.
class FakeQemuWorker : public QemuHandOffWorker {
public:
    FakeQemuWorker(FakeQemuConsole& fake, const std::atomic<bool>& stop) : fake_(fake), stop_(stop) {}
    bool send(const std::string& text, std::int64_t) override {
        const Json message = parseControlJson(text);
        const std::string type = jsonString(&jsonMember(&message, "type"));
        const std::string head = "{\"protocol\":\"qemu-console-v2\"," +
                                 displayOperationCorrelationJson(readDisplayOperationCorrelation(message));
        if (type == "worker.qemu-console.prepare") {
            fake_.prepareReached = true;
            eventually([&] { return !fake_.holdWorker.load() || (stop_.load() && !fake_.holdPastStop.load()); },
                       std::chrono::seconds(20));
            if (fake_.askAuthority) {
                outbox_.push_back(head + ",\"type\":\"worker.qemu-console.authority\",\"leaseKey\":" +
                                  jsonQuote(fake_.authorityLeaseKey) + "}");
                return true;
            }
            answer(head);
        } else if (type == "worker.qemu-console.authority.result") {
            fake_.authorityGranted = jsonBool(&jsonMember(&message, "ok"), false);
            if (fake_.authorityGranted.load()) answer(head);
        }
        return true;
    }
    std::optional<std::string> receive(std::int64_t, std::int64_t) override {
        if (outbox_.empty()) return std::nullopt;
        std::string text = outbox_.front();
        outbox_.pop_front();
        return text;
    }
    bool reap() override { return !fake_.survives; }
    bool ended() override { return fake_.ended.load(); }

private:
    void answer(const std::string& head) {
        const bool ok = fake_.okWithAnyReason || fake_.workerReason == "qemu_console_active" ||
                        fake_.workerReason == "qemu_console_restored";
        outbox_.push_back(head + ",\"type\":\"worker.qemu-console.result\",\"ok\":" + (ok ? "true" : "false") +
                          ",\"attempted\":true,\"workerQuiescent\":false,\"reason\":" + jsonQuote(fake_.workerReason) +
                          "}");
    }
    FakeQemuConsole& fake_;
    const std::atomic<bool>& stop_;
    std::deque<std::string> outbox_;
};

}  // namespace

void FakeQemuConsole::install(BridgePlatform& p) {
    p.launchQemuWorker = [this](std::uint32_t, const std::atomic<bool>& stop, const PipeDeadline&) {
        ++launches;
        return std::make_unique<FakeQemuWorker>(*this, stop);
    };
    p.readSmbiosUuid = [] { return std::string(kQemuMachine); };
    p.launchIdentity.currentProcessId = [] { return kFakeServicePid; };
}

void FakeQemuConsole::install(BridgeNeighbours& n) {
    n.console.hasQemuConsole = [] { return true; };
    n.display.hasNativeDisplayService = true;
    n.display.nativeDisplayModeEnabled = [] { return true; };
    n.display.readNativeDisplayState = [] {
        return parseControlJson("{\"servicePid\":" + std::to_string(kFakeServicePid) + ",\"configurationPending\":false}");
    };
    n.display.nativeDisplayStateSignature = [](const Json&) { return std::string("lease-key"); };
}

Json qemuConsoleMessage(const std::string& kind, const std::string& extraMembers, const std::string& operationId) {
    return parseControlJson("{\"type\":\"host.qemu-console." + kind + "\",\"protocol\":\"qemu-console-v2\"," +
                            "\"operationId\":" + jsonQuote(operationId) + ",\"nonce\":" + jsonQuote(kQemuNonce) +
                            extraMembers + "}");
}

Json qemuConsolePrepare(const std::string& operationId) {
    return qemuConsoleMessage("prepare", std::string(",\"machineUuid\":\"") + kQemuMachine + "\",\"model\":\"std\"",
                              operationId);
}

bool leaseQemuConsole(ServiceBridge& bridge, SinkRecorder& replies) {
    bridge.qemuConsole(qemuConsolePrepare(), replies.sink());
    if (!replies.waitForText("host.qemu-console.result")) return false;
    for (const std::string& text : replies.texts())
        if (text.find("host.qemu-console.result") != std::string::npos) return text.find("\"ok\":true") != std::string::npos;
    return false;
}

std::unique_ptr<ServiceBridge> BridgeHarness::make(BridgeNeighbours n) {
    return std::make_unique<ServiceBridge>(platform(), std::move(n));
}

Json sessionStart(const std::string& id, const std::string& extraMembers) {
    return parseControlJson("{\"type\":\"session.start\",\"sessionId\":" + jsonQuote(id) +
                            ",\"width\":1920,\"height\":1080,\"clipboardUrl\":\"wss://relay.test/clip\"" +
                            extraMembers + "}");
}

}  // namespace host::testing
