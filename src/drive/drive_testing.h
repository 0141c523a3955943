// Fakes for drive tests: a clock moved by hand, an in-process link with a reader thread, and
// mounters that record their calls, answer what the test sets and can be held inside a call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_redirection.h"
#include "foundation/time/wait_testing.h"

namespace host::drive::testing {

// A steady clock that only moves when the test says; waiters wake on every move.
class ManualClock {
public:
    WaitClock clock();
    void advance(std::int64_t ms);
    // Blocks (bounded) until `count` waiters are inside a timed wait.
    bool waitForWaiters(std::size_t count);

private:
    std::atomic<std::int64_t> now_{1000};
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::pair<std::mutex*, std::condition_variable*>> waiting_;
    std::size_t waiters_ = 0;
};

// The shared bounded wait, 10 s unless told.
using host::testing::eventually;

// A link whose "client" is the test: deliver() hands a message to the reader thread, sent()
// shows what the host queued. closeConnection ends the reader, which then runs onClosed.
class FakeLink : public Link {
public:
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> texts;
        std::vector<std::vector<std::uint8_t>> binaries;
        std::deque<std::pair<bool, std::string>> inbound;  // (binary, bytes)
        bool open = false;
        bool refuseUrl = false;
        int opens = 0;
        int closedHandlers = 0;
    };

    explicit FakeLink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~FakeLink() override { close(); }
    void open(const Credentials&, const std::string&, const std::string& url, TextHandler onText,
              BinaryHandler onBinary, ClosedHandler onClosed) override;
    bool sendText(std::string text) override;
    bool sendBinary(std::vector<std::uint8_t> bytes) override;
    void closeConnection() override;
    void close() override;

private:
    void run(TextHandler onText, BinaryHandler onBinary, ClosedHandler onClosed);
    std::shared_ptr<Shared> shared_;
    std::thread reader_;
};

void deliverText(FakeLink::Shared& link, const std::string& text);
void deliverBinary(FakeLink::Shared& link, const std::vector<std::uint8_t>& bytes);
std::vector<std::string> sentTexts(FakeLink::Shared& link);
// Waits until a sent text contains `needle`; true when one did.
bool waitForSent(FakeLink::Shared& link, const std::string& needle);

// Blocks a call until released, so a test can act while a mounter is busy.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
    bool entered = false;
    void close();
    void pass();  // called by the mounter
    void open();
    bool waitEntered();
};

struct MountLog {
    std::mutex lock;
    std::vector<std::string> calls;  // "prepare", "sweep", "map:<n>", "unmap:<n>", "mount:<n>", ...
    std::vector<std::vector<std::string>> unmapped;
    std::vector<std::uint32_t> swept;  // the Windows session of each sweep
    std::vector<std::string> callsCopy();
};

class RecordingMounter : public Mounter {
public:
    explicit RecordingMounter(std::shared_ptr<MountLog> log) : log_(std::move(log)) {}
    std::string prepare() override;
    bool oldLimit() override { return oldLimitAnswer; }
    bool sweep(std::uint32_t session) override;
    std::vector<MountOutcome> map(std::uint32_t, std::uint16_t, const std::vector<MountShare>& shares) override;
    std::string open(std::uint32_t, std::uint16_t, const std::string& token) override;
    std::vector<std::string> unmap(std::uint32_t, const std::vector<std::string>& tokens) override;

    std::string prepareAnswer;
    std::size_t unmapLeaves = 0;  // how many of each unmap's tokens keep their drives
    bool sweepClean = true;
    bool oldLimitAnswer = false;
    std::string openAnswer;
    std::shared_ptr<Gate> mapGate;  // held inside map when set
    std::shared_ptr<Gate> openGate;
    std::shared_ptr<Gate> unmapGate;

private:
    std::shared_ptr<MountLog> log_;
    char nextLetter_ = 'D';
};

class RecordingFsMounter : public fs::FsMounter {
public:
    explicit RecordingFsMounter(std::shared_ptr<MountLog> log) : log_(std::move(log)) {}
    bool available() override;
    std::vector<MountOutcome> mount(std::uint32_t, Backend&, const std::vector<MountRequest>& requests) override;
    void setReadOnly(const std::string& token, bool readOnly) override;
    std::vector<std::string> unmount(const std::vector<std::string>& tokens) override;
    std::string open(std::uint32_t, const std::string& token) override;
    void sessionEnded() override;
    void shutdown() override;
    void setFailureHandler(std::function<void()> handler) override { failureHandler = std::move(handler); }

    bool availableAnswer = true;
    std::set<std::size_t> failIndexes;  // requests (by position) that get no letter
    std::size_t unmountLeaves = 0;      // how many of each unmount's tokens keep their file systems
    std::shared_ptr<Gate> unmountGate;  // held inside unmount when set
    std::function<void()> failureHandler;

private:
    std::shared_ptr<MountLog> log_;
    char nextLetter_ = 'P';
};

// Drive events as recorded, each as "stage:ok:expected:missing:error[:cause]" ("-" for absent).
struct EventLog {
    std::mutex lock;
    std::vector<std::vector<OperationalEventValue>> events;
    DriveEventSink sink();
    std::vector<std::string> lines();
};
std::string eventLine(const std::vector<OperationalEventValue>& values);

}  // namespace host::drive::testing
