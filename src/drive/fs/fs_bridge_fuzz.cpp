// libFuzzer target for the file-system helper's events as the service's bridge takes them: the
// control texts "ready", "unavailable", "mounted", "failed", "opened", "unmounted" and whatever
// else arrives (records: 16-bit little-endian length, the text of one control frame), after the
// helper mounted the share "s1" under its token. Besides crashes, leaks and hangs (the reader
// must end at the end of the pipe) it checks that the bridge answers readiness with one of its
// three words and asks the helper only for JSON.
// Fuzz sources: fs_bridge.cpp fs_wire.cpp drive/fs/fs_testing.cpp drive/drive_testing.cpp drive_open.cpp
// Fuzz sources: drive_events.cpp drive_names.cpp drive_requests.cpp drive_request_table.cpp
// Fuzz sources: crypto/crypto.cpp crypto/linux/crypto_access.cpp json.cpp json_members.cpp text.cpp
// Fuzz sources: time/clocks.cpp
// Fuzz sources: upload_sightings.cpp
// Fuzz sources: dpapi.cpp
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_testing.h"
#include "drive/fs/fs_bridge.h"
#include "drive/fs/fs_testing.h"
#include "foundation/text/json.h"

namespace {

using namespace host;
using namespace host::drive;
using namespace host::drive::fs;

const std::string kToken = "Zorvane-" + std::string(43, 'A');

// Every request fails at once: only control frames come here.
struct RefusingDrive : Backend {
    std::future<Result> call(Request) override {
        std::promise<Result> answer;
        answer.set_value(Result{});
        return answer.get_future();
    }
};

// What the bridge writes to the helper: each control text must be JSON; a mount is announced.
struct ToHelper {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint8_t> bytes;
    bool mountSent = false;
    bool write(const std::vector<std::uint8_t>& more) {
        std::lock_guard guard(lock);
        bytes.insert(bytes.end(), more.begin(), more.end());
        mountSent = true;
        changed.notify_all();
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RefusingDrive drive;
    fs::testing::BytePipe fromHelper;
    ToHelper toHelper;
    drive::testing::EventLog events;
    FsBridge::Pipes pipes{fromHelper.reader(), [&](const std::vector<std::uint8_t>& b) { return toHelper.write(b); },
                          [] {}};
    {
        FsBridge bridge(drive, std::move(pipes), nullptr, 1, steadyWaitClock(), events.sink());
        const MountRequest share{kToken, "s1", "Share", false};
        std::thread mounting([&] { (void)bridge.mountShare(share, 10000); });
        {
            std::unique_lock guard(toHelper.lock);
            toHelper.changed.wait_for(guard, std::chrono::seconds(10), [&] { return toHelper.mountSent; });
        }
        fromHelper.write(wire::encodeFrame(
            wire::controlFrame(R"({"type":"mounted","token":")" + kToken + R"(","letter":"E"})")));
        mounting.join();
        for (std::size_t at = 0; at + 2 <= size;) {
            const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
            fromHelper.write(wire::encodeFrame(
                wire::controlFrame(std::string(reinterpret_cast<const char*>(data + at + 2), length))));
            at += 2 + length;
        }
        fromHelper.close();  // the reader takes what is queued, then ends
        const std::string ready = bridge.waitReady(10000);
        if (!ready.empty() && ready != "winfsp_missing" && ready != "drive_helper_failed") std::abort();
        bridge.shutdown();
    }
    std::lock_guard guard(toHelper.lock);
    std::size_t at = 0;
    wire::Frame frame;
    const wire::ReadFn read = [&](std::uint8_t* buffer, std::size_t capacity) {
        const std::size_t n = std::min(capacity, toHelper.bytes.size() - at);
        std::copy_n(toHelper.bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buffer);
        at += n;
        return n;
    };
    while (wire::readFrame(read, frame)) {
        if (frame.kind != wire::kControl) continue;
        try {
            (void)parseControlJson(frame.text);
        } catch (const std::runtime_error&) {
            std::abort();
        }
    }
    return 0;
}
