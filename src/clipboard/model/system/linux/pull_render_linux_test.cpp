// What a render of the client's content holds while it waits for the client: only the bytes that
// have arrived, whatever size the client declared for its item.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/data_object.h"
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

// A program pasting the client's large text or PNG: the worker holds the one copy it pulled and
// the clipboard block written from it (the UTF-16 text, or the PNG), not a copy for each step.
TEST(RenderJobs, APastedTextOrPngHoldsItsPulledCopyAndItsBlock) {
    constexpr std::size_t kSize = 8u << 20;  // what the engine buffers for one range
    constexpr std::size_t kPieceSlack = 2u << 20;
    struct Case {
        const char* name;
        const char* kind;
        Item item;
        std::uint32_t format;
        std::size_t blockBytes;
    };
    const Case cases[] = {
        {"text", "text", testing::item("text", kSize), kCfUnicodeText, 2 * kSize + 2},
        {"PNG", "image", testing::item("png", kSize, u"", 2048, 1024), sharedClipboardSystem().registerFormat(u"PNG"), kSize},
    };
    std::vector<std::uint8_t> content(kSize);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>('a' + i % 26);
    Sha256Stream hash;
    for (std::size_t at = 0; at < content.size(); at += 32768) hash.update(std::span(content).subspan(at, 32768));
    const std::string digest = hash.hexDigest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pulls = std::make_shared<Pulls>();
        auto offer = PullOffer::createContent("t", c.kind, {c.item}, pulls->hooks(), PullTimeouts{}, PullRenderPolicy{});
        host::testing::HeapPeakWatch heap;
        auto paste = std::async(std::launch::async, [&] {
            FormatEtc format{c.format, kAspectContent, -1, kTymedHGlobal};
            Medium medium;
            const HResult hr = offer->dataObject()->getData(&format, &medium);
            const std::vector<std::uint8_t>& block = mediumBytes(medium);
            std::size_t wrong = block.size() == c.blockBytes ? 0 : 1;
            for (std::size_t i = 0; wrong == 0 && i < kSize; ++i) {
                const bool text = c.format == kCfUnicodeText;
                const std::uint8_t at = text ? block[2 * i] : block[i];
                if (at != content[i] || (text && block[2 * i + 1] != 0)) wrong = i + 1;
            }
            return std::make_pair(hr, wrong);
        });
        const std::uint64_t seq = pulls->first();
        for (std::size_t at = 0; at < kSize; at += 32768)
            offer->acceptChunk(seq, at, std::vector<std::uint8_t>(content.begin() + static_cast<std::ptrdiff_t>(at),
                                                                  content.begin() + static_cast<std::ptrdiff_t>(at + 32768)));
        offer->finishItem(seq, digest);
        EXPECT_EQ(paste.get(), std::make_pair(kSOk, std::size_t{0}));
        EXPECT_LE(heap.peakAbove(), kSize + c.blockBytes + kPieceSlack);
    }
}

}  // namespace
}  // namespace host::clipboard
