// What a render of the client's content holds while it waits for the client: only the bytes that
// have arrived, whatever size the client declared for its item.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/pull_offer.h"
#include "foundation/platform/live_heap_testing.h"

namespace host::clipboard {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t k64MiB = 67108864;
// Far below a declared 64 MiB, far above what the rest of a test moves meanwhile.
constexpr std::size_t kSlack = 8u << 20;

// The pulls the engine sends, and when its readers stop waiting.
struct Pulls : std::enable_shared_from_this<Pulls> {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> seqs;
    bool waiting = false;

    PullHooks hooks() {
        auto self = shared_from_this();
        PullHooks h;
        h.sendPull = [self](std::uint64_t seq, const std::string&, std::uint64_t, std::uint64_t) {
            std::lock_guard lock(self->mutex);
            self->seqs.push_back(seq);
            self->changed.notify_all();
        };
        h.sendCancel = [](std::uint64_t) {};
        h.sendChunkAck = [](std::uint64_t, std::uint64_t, std::uint64_t) {};
        h.readersWaiting = [self](bool w) {
            std::lock_guard lock(self->mutex);
            self->waiting = w;
            self->changed.notify_all();
        };
        return h;
    }
    std::uint64_t first() {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return !seqs.empty(); }));
        return seqs.empty() ? 0 : seqs.front();
    }
    bool idle() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return !waiting; });
    }
};

TEST(RenderJobs, ARenderWaitingForTheClientHoldsOnlyWhatArrived) {
    struct Case {
        const char* name;
        const char* kind;
        Item item;
        bool image;
    };
    const Case cases[] = {
        {"text of 64 MiB", "text", testing::item("text", k64MiB), false},
        {"an image of 64 MiB", "image", testing::item("png", k64MiB, u"", 4096, 4096), true},
        {"its PNG, read whole", "image", testing::item("png", k64MiB, u"", 4096, 4096), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pulls = std::make_shared<Pulls>();
        auto offer = PullOffer::createContent("t", c.kind, {c.item}, pulls->hooks(), PullTimeouts{}, PullRenderPolicy{});
        const std::size_t before = host::testing::liveHeapBytes();
        auto render = std::async(std::launch::async, [&] {
            std::string error;
            if (c.image) {
                offer->impl()->renderDib(false, 4096, 4096, error);
            } else {
                std::vector<std::uint8_t> bytes;
                offer->impl()->itemBytes(0, bytes, error);
            }
            return error;
        });
        const std::uint64_t seq = pulls->first();
        // The render asked the client for its bytes and waits for them.
        EXPECT_LT(host::testing::liveHeapBytes(), before + kSlack);
        offer->acceptChunk(seq, 0, std::vector<std::uint8_t>(1000, 'a'));
        offer->failRequest(seq, "clipboard_transfer_failed");
        EXPECT_EQ(render.get(), "clipboard_transfer_failed");
        EXPECT_TRUE(pulls->idle());
    }
}

}  // namespace
}  // namespace host::clipboard
