// A clipboard worker on the simulated machine for tests: a private root with the simulated
// clipboard, a manual clock for timers and change reports, the packets the worker sends, and
// "another program" that copies to the clipboard from a thread and window of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/redirect/clipboard_worker.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux_root_testing.h"

namespace host::testing {

// Copies to the simulated clipboard as another program would: its own thread and window, open,
// empty, set each format, close. `owner` other than 0 writes under that window instead.
using host::clipboard::testing::unicodeTextBlock;

void copyToClipboard(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& formats,
                     WindowHandle owner = 0);
std::uint32_t registeredFormat(std::u16string_view name);
std::uint32_t clipboardSequence();

class WorkerHarness {
public:
    // `forward`, when set, also gets every text the worker sends to the service.
    explicit WorkerHarness(const std::string& sessionId = "sess-1",
                           std::function<void(const std::string&)> forward = nullptr);
    ~WorkerHarness();

    ClipboardWorker& worker() { return *worker_; }
    void advance(std::uint64_t milliseconds);
    std::uint64_t now() const { return clock_.load(); }

    // The payload of a "clip.packet" or a whole "clip.diag" (type kept), in order.
    std::vector<Json> sent();
    // One of them, without copying the rest.
    Json sentAt(std::size_t index);
    // Waits (at most 10 s) for a sent message the predicate accepts, from index `from` on; its
    // index, or -1.
    int waitFor(const std::function<bool(const Json&)>& accept, std::size_t from = 0);
    int waitForType(const std::string& type, std::size_t from = 0);
    std::size_t count();
    // Whether no message of `type` was sent from `from` on, after the window thread had time to
    // act on what it has.
    bool noneOfType(const std::string& type, std::size_t from = 0);

    void deliver(const std::string& json, std::uint64_t generation = 1);
    void ready(const std::string& extra = "", std::uint64_t generation = 1);
    std::atomic<bool> desktop{true};
    // While set, a "clipboard.chunk" the worker sends is kept without its "data", and with
    // "_bytes", the count of bytes it carried: a long send is not held twice by the harness.
    std::atomic<bool> dropChunkData{false};
    // While `hold` is set the window thread stops at its next desktop check (a transfer step's
    // first), and `held` tells that it stands there.
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};

private:
    ScopedLinuxRoot root_;
    std::atomic<std::uint64_t> clock_{1000000};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> sent_;
    std::unique_ptr<ClipboardWorker> worker_;
    std::string sessionId_;
};

}  // namespace host::testing
