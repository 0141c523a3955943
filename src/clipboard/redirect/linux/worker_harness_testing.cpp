#include "clipboard/redirect/linux/worker_harness_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/linux/simulated_windows.h"
#include "clipboard/model/system/window_system.h"

namespace host::testing {

namespace cb = host::clipboard;

void copyToClipboard(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& formats,
                     WindowHandle owner) {
    std::thread([&] {
        const cb::WindowSystemAccess& windows = cb::sharedWindowSystem();
        const cb::ClipboardSystemAccess& clip = cb::sharedClipboardSystem();
        const WindowHandle mine = windows.createStaticMessageWindow(u"copier");
        const WindowHandle writer = owner != 0 ? owner : mine;
        for (int i = 0; i < 500 && clip.open(writer) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(clip.empty(), 0u);
        for (const auto& [format, bytes] : formats) EXPECT_EQ(clip.setData(format, bytes), 0u);
        EXPECT_TRUE(clip.close());
        windows.destroyWindow(mine);
    }).join();
}

std::uint32_t registeredFormat(std::u16string_view name) { return cb::sharedClipboardSystem().registerFormat(name); }

std::uint32_t clipboardSequence() { return cb::sharedClipboardSystem().sequenceNumber(); }

WorkerHarness::WorkerHarness(const std::string& sessionId, std::function<void(const std::string&)> forward)
    : sessionId_(sessionId) {
    cb::setSimulatedClock([this] { return clock_.load(); });
    ClipboardWorkerAccess access = defaultClipboardWorkerAccess();
    access.tickCount = [this] { return clock_.load(); };
    auto send = [this, forward](const std::string& text) {
        if (forward) forward(text);
        Json message = parseControlJson(text);
        Json captured = jsonString(&jsonMember(&message, "type")) == "clip.packet" ? jsonMember(&message, "payload") : message;
        if (captured.isObject()) std::get<JsonObject>(captured)["_at"] = Json(static_cast<double>(clock_.load()));
        if (dropChunkData.load() && captured.isObject() && jsonString(&jsonMember(&captured, "type")) == "clipboard.chunk") {
            JsonObject& members = std::get<JsonObject>(captured);
            const std::string data = jsonString(&jsonMember(&captured, "data"));
            std::size_t bytes = data.size() / 4 * 3;
            if (!data.empty() && data.back() == '=') bytes -= data.size() > 1 && data[data.size() - 2] == '=' ? 2 : 1;
            members.erase("data");
            members["_bytes"] = Json(static_cast<double>(bytes));
        }
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(std::move(captured));
        }
        changed_.notify_all();
    };
    auto desktopCheck = [this] {
        while (hold.load()) {
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        held = false;
        return desktop.load();
    };
    worker_ = std::make_unique<ClipboardWorker>(sessionId, send, desktopCheck, u"", access);
    for (int i = 0; i < 2000 && worker_->window() == 0 && !worker_->stopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

WorkerHarness::~WorkerHarness() {
    worker_.reset();
    cb::setSimulatedClock(nullptr);
}

void WorkerHarness::advance(std::uint64_t milliseconds) {
    // What was delivered before the clock moves is handled at the old time.
    EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000)) << "the window thread did not settle";
    clock_ += milliseconds;
    cb::simulatedClockAdvanced();
    EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000)) << "the window thread did not settle";
}

std::vector<Json> WorkerHarness::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

Json WorkerHarness::sentAt(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < sent_.size() ? sent_[index] : Json();
}

std::size_t WorkerHarness::count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

int WorkerHarness::waitFor(const std::function<bool(const Json&)>& accept, std::size_t from) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        for (std::size_t i = from; i < sent_.size(); ++i) {
            if (accept(sent_[i])) {
                found = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

int WorkerHarness::waitForType(const std::string& type, std::size_t from) {
    return waitFor([&](const Json& m) { return jsonString(&jsonMember(&m, "type")) == type; }, from);
}

bool WorkerHarness::noneOfType(const std::string& type, std::size_t from) {
    EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < sent_.size(); ++i)
        if (jsonString(&jsonMember(&sent_[i], "type")) == type) return false;
    return true;
}

void WorkerHarness::deliver(const std::string& json, std::uint64_t generation) {
    worker_->handleMessage(parseControlJson(json), generation);
}

void WorkerHarness::ready(const std::string& extra, std::uint64_t generation) {
    deliver(R"({"type":"clipboard.ready","protocol":"clipboard-v1","sessionId":")" + sessionId_ +
                R"(","clipboardPolicy":{"textToLocal":true,"filesToLocal":true,"textToRemote":true,"filesToRemote":true})" +
                extra + "}",
            generation);
    for (int i = 0; i < 5000 && !worker_->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace host::testing
