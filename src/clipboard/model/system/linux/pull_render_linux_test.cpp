// What a render of the client's content holds while it waits for the client: only the bytes that
// have arrived, whatever size the client declared for its item.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "clipboard/model/formats/images.h"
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
    std::uint64_t acked = 0;

    PullHooks hooks() {
        auto self = shared_from_this();
        PullHooks h;
        h.sendPull = [self](std::uint64_t seq, const std::string&, std::uint64_t, std::uint64_t) {
            std::lock_guard lock(self->mutex);
            self->seqs.push_back(seq);
            self->changed.notify_all();
        };
        h.sendCancel = [](std::uint64_t) {};
        h.sendChunkAck = [self](std::uint64_t, std::uint64_t, std::uint64_t offset) {
            std::lock_guard lock(self->mutex);
            self->acked = offset;
            self->changed.notify_all();
        };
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
    // A client sends at most 4 MiB past what the engine acknowledged, which is all a range holds.
    bool roomFor(std::uint64_t offset) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return offset < acked + (4u << 20); });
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
                offer->impl()->item(0, error);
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

// A program pasting the client's large text, image or HTML: the worker holds the one copy it
// pulled and the clipboard block written from it (the UTF-16 text, the PNG, a bitmap, the rebuilt
// CF_HTML beside its sanitised fragment), not a copy for each step.
TEST(RenderJobs, APastedTextOrImageHoldsItsPulledCopyAndItsBlock) {
    constexpr std::size_t kSize = 8u << 20;  // what the engine buffers for one range
    constexpr std::size_t kSlack = 2u << 20;
    std::vector<std::uint8_t> letters(kSize);
    for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = static_cast<std::uint8_t>('a' + i % 26);
    std::vector<std::uint8_t> letterBlock;
    for (std::uint8_t c : letters) letterBlock.insert(letterBlock.end(), {c, 0});
    letterBlock.insert(letterBlock.end(), {0, 0});
    // Noise in every channel: its PNG is as large as its pixels, just under what one range holds.
    constexpr std::uint32_t kSide = 1400;
    std::vector<std::uint8_t> pixels(std::size_t{kSide} * kSide * 4);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint8_t& p : pixels) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        p = static_cast<std::uint8_t>(state >> 24);
    }
    std::vector<std::uint8_t> png;
    {
        auto writer = createPngWriter(kSide, kSide, true);
        writer->writeRows(pixels.data(), kSide, kSide * 4);
        png = writer->finish();
    }
    ASSERT_LE(png.size(), kSize);
    // HTML of paragraphs, which pass the sanitizer as they are, three times the text: a copy more
    // than its pulled form, its sanitised fragment and its block shows above the slack.
    std::string fragment;
    for (std::size_t at = 0; at < 3 * kSize; at += 1024) fragment += "<p>" + std::string(1024, 'h') + "</p>";
    const std::string document = testing::cfHtmlDocument(fragment);
    const std::vector<std::uint8_t> html(document.begin(), document.end());
    std::vector<std::uint8_t> htmlBlock = html;
    htmlBlock.push_back(0);
    struct Case {
        const char* name;
        const char* kind;
        std::vector<Item> items;
        std::uint32_t format;
        const std::vector<std::uint8_t>& content;
        std::vector<std::uint8_t> block;
        std::size_t alsoHeld = 0;  // besides the pulled copy and the block
    };
    const std::uint32_t pngFormat = sharedClipboardSystem().registerFormat(u"PNG");
    const Case cases[] = {
        {"text", "text", {testing::item("text", kSize)}, kCfUnicodeText, letters, letterBlock},
        {"PNG", "image", {testing::item("png", kSize, u"", 2048, 1024)}, pngFormat, letters, letters},
        {"CF_DIBV5", "image", {testing::item("png", png.size(), u"", kSide, kSide)}, kCfDibV5, png,
         buildDibV5(pixels, kSide, kSide)},
        {"HTML Format", "richtext", {testing::item("text", 1), testing::item("html", html.size())},
         sharedClipboardSystem().registerFormat(u"HTML Format"), html, htmlBlock, fragment.size()},
    };
    std::string().swap(fragment);
    std::vector<std::uint8_t>().swap(pixels);
    std::vector<std::uint8_t>().swap(letterBlock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sha256Stream hash;
        for (std::size_t at = 0; at < c.content.size(); at += 32768)
            hash.update(std::span(c.content).subspan(at, std::min<std::size_t>(32768, c.content.size() - at)));
        const std::string digest = hash.hexDigest();
        auto pulls = std::make_shared<Pulls>();
        auto offer = PullOffer::createContent("t", c.kind, c.items, pulls->hooks(), PullTimeouts{}, PullRenderPolicy{});
        host::testing::HeapPeakWatch heap;
        auto paste = std::async(std::launch::async, [&] {
            FormatEtc format{c.format, kAspectContent, -1, kTymedHGlobal};
            Medium medium;
            const HResult hr = offer->dataObject()->getData(&format, &medium);
            return std::make_pair(hr, mediumBytes(medium) == c.block);
        });
        const std::uint64_t seq = pulls->first();
        bool fed = true;
        for (std::size_t at = 0; fed && at < c.content.size(); at += 32768) {
            fed = pulls->roomFor(at);
            if (!fed) {
                ADD_FAILURE() << "no acknowledgement past " << at;
                offer->failRequest(seq, "clipboard_transfer_failed");
                break;
            }
            const std::size_t n = std::min<std::size_t>(32768, c.content.size() - at);
            offer->acceptChunk(seq, at, std::vector<std::uint8_t>(c.content.begin() + static_cast<std::ptrdiff_t>(at),
                                                                  c.content.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        if (fed) offer->finishItem(seq, digest);
        EXPECT_EQ(paste.get(), std::make_pair(kSOk, true));
        EXPECT_LE(heap.peakAbove(), c.content.size() + c.block.size() + c.alsoHeld + kSlack);
    }
}

}  // namespace
}  // namespace host::clipboard
