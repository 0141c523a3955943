// What a large clipboard text or image costs the session worker in memory, against the payload
// itself, on the simulated machine (the clipboard's own store lies in files there, so the heap is
// the worker's):
//  - TextPush: the client pushes a 64 MiB UTF-8 text in lock step (32768-byte chunks, as a
//    client without the rich formats does) and the worker puts it on the clipboard;
//  - TextRead: the client reads a 64 MiB text (ASCII: 128 MiB as the clipboard's UTF-16 block)
//    off the clipboard in lock step;
//  - ImagePush: the client pushes a 64 MiB PNG ("image" format, 46080-byte chunks) and the worker
//    puts it on the clipboard as PNG, CF_DIBV5 and CF_DIB;
//  - ImageRead: the client reads that image off a clipboard holding its PNG, CF_DIBV5 and CF_DIB
//    (as the worker and most programs leave it): the PNG is what travels;
//  - ImageReadFromDib: the same image with only its CF_DIBV5 on the clipboard, as a screenshot
//    tool leaves it: the worker makes the PNG;
//  - TextPaste, ImagePaste, ImagePasteAsDib: on the offers road, a program pastes the client's
//    64 MiB text (as CF_UNICODETEXT), its PNG (as PNG) or that PNG as CF_DIBV5, and the client
//    sends the item as the worker pulls it;
//  - RichPush, RichRead, RichPaste: a 32 MiB text with formatting, as a browser or an office
//    program copies it: its CF_HTML holds the same text in paragraphs of 1024 letters (32.2 MiB).
//    The client pushes it ("richtext", 46080-byte chunks, windowed) and the worker puts it on the
//    clipboard as CF_UNICODETEXT and "HTML Format"; the client reads it off a clipboard holding
//    both; on the offers road a program pastes the client's offer of it as "HTML Format" and then
//    as CF_UNICODETEXT, as an office program reads both (RichPasteAsHtml: the first alone);
//  - OnePayloadCopy, the anchor: one copy of a 64 MiB payload made and dropped; OneRichTextCopy
//    the same of the rich rows' 32 MiB text.
// The image is 4096 x 4096 pixels of noise in every channel, alpha too: its PNG (64 MiB and 0.2%)
// is as large as its BGRA pixels and its CF_DIBV5, so a ratio against the PNG is one against the
// pixels as well (an opaque or a smooth image compresses, and its pixels, which the clipboard's
// bitmaps must hold, outweigh its PNG).
// peak_bytes is the most the heap held above what it held before the transfer began, taken at
// every block the heap gives back (the heap only shrinks there, so no peak is missed);
// retained_bytes what it still holds once the transfer ended. Printed in one run
// (bench_ratios.h): each transfer's peak and what it kept over the anchor's peak, that is in
// payloads (goal: a text at most 3, the UTF-16 block and one UTF-8 copy; an image at most 2,
// its PNG and one bitmap; a text with formatting, whose HTML is as large as it here, at most 4:
// those 3 beside one form of its HTML (as it came or was pulled, sanitised, rebuilt into its
// block), or its UTF-8 beside two of them, or all three; after any, nothing).
// Any build without the sanitizers (they keep their own allocator). libpng's and zlib's own
// working blocks (malloc's, a few hundred KiB) are not counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_ratios.h"
#include "clipboard/model/files/source_files.h"
#include "clipboard/model/formats/images.h"
#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/data_object.h"
#include "clipboard/model/system/linux/simulated_windows.h"
#include "clipboard/model/system/pull_offer.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/linux/worker_harness_testing.h"
#include "foundation/crypto/released_memory.h"
#include "foundation/platform/live_heap_testing.h"
#include "foundation/text/text.h"

namespace {

namespace cb = host::clipboard;
using host::Json;

constexpr std::size_t kPayload = 64u << 20;

std::string type(const Json& m) { return host::jsonString(&host::jsonMember(&m, "type")); }

// The harness waits 10 s at a time; a 64 MiB step of an unoptimised build may take longer.
int waitLong(host::testing::WorkerHarness& h, const std::function<bool(const Json&)>& accept, std::size_t from) {
    for (int i = 0; i < 12; ++i)
        if (const int at = h.waitFor(accept, from); at >= 0) return at;
    return -1;
}
double number(const Json& m, const char* key) { return host::jsonNumber(&host::jsonMember(&m, key), -1); }

const std::string kLockStep =
    R"(,"limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,)"
    R"("maxTextBytes":67108864,"maxTextUnits":67108864})";

std::string chunkMessage(const std::string& id, std::size_t index, std::size_t offset, const std::string& base64) {
    return R"({"type":"clipboard.chunk","requestId":")" + id + R"(","index":)" + std::to_string(index) +
           R"(,"offset":)" + std::to_string(offset) + R"(,"data":")" + base64 + R"("})";
}

// The heap's peak above where it stood at the watch's start, and what it still holds, as the
// row's counters.
void countHeap(benchmark::State& state, const host::testing::HeapPeakWatch& heap) {
    state.counters["peak_bytes"] = static_cast<double>(heap.peakAbove());
    state.counters["retained_bytes"] = static_cast<double>(heap.nowAbove());
}

// The base64 of `bytes` at an offset, as a client sends it.
std::function<std::string(std::size_t offset, std::size_t n)> base64Of(const std::vector<std::uint8_t>& bytes) {
    return [&bytes](std::size_t offset, std::size_t n) {
        std::string base64;
        host::appendBase64(base64, std::span(bytes.data() + offset, n));
        return base64;
    };
}

// One item of a client's push: its size, the base64 of its bytes at an offset, its digest.
struct PushedItem {
    std::size_t size = 0;
    std::function<std::string(std::size_t offset, std::size_t n)> base64At;
    std::string sha;
};

// A client's push after its begin: each item in base64 chunks of `chunkBytes`, an acknowledgement
// awaited at each multiple of `step` (and at the item's end, when `ackAtEnd`), its end; then the
// commit. Empty when the push was applied, else why not.
std::string pushInChunks(host::testing::WorkerHarness& h, const std::string& id, const std::vector<PushedItem>& items,
                         std::size_t chunkBytes, std::size_t step, bool ackAtEnd) {
    std::size_t from = 0;
    for (std::size_t index = 0; index < items.size(); ++index) {
        const PushedItem& item = items[index];
        for (std::size_t offset = 0; offset < item.size;) {
            const std::size_t n = std::min(chunkBytes, item.size - offset);
            h.deliver(chunkMessage(id, index, offset, item.base64At(offset, n)));
            offset += n;
            if (offset % step == 0 || (ackAtEnd && offset == item.size)) {
                const int ack = waitLong(
                    h, [&](const Json& m) {
                        return type(m) == "clipboard.chunk.ack" && number(m, "index") == static_cast<double>(index) &&
                               number(m, "offset") == static_cast<double>(offset);
                    },
                    from);
                if (ack < 0) return "no acknowledgement";
                from = static_cast<std::size_t>(ack) + 1;
            }
        }
        h.deliver(R"({"type":"clipboard.item.end","requestId":")" + id + R"(","index":)" + std::to_string(index) +
                  R"(,"sha256":")" + item.sha + R"("})");
    }
    h.deliver(R"({"type":"clipboard.commit","requestId":")" + id + R"("})");
    const int answer = waitLong(
        h, [&](const Json& m) { return type(m) == "clipboard.applied" || type(m) == "clipboard.error"; }, from);
    if (answer < 0) return "the push was not answered";
    const Json reply = h.sentAt(static_cast<std::size_t>(answer));
    if (type(reply) != "clipboard.applied") return "the push was refused: " + host::jsonString(&host::jsonMember(&reply, "reason"));
    return {};
}

// The text both directions move: ASCII, one chunk's worth repeated.
std::string piece() {
    std::string p(host::kPlainChunkBytes, 'a');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
    return p;
}

void TextPush(benchmark::State& state) {
    const std::string part = piece();
    std::string base64;
    host::appendBase64(base64, std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    std::string whole;
    whole.reserve(kPayload);
    while (whole.size() < kPayload) whole += part;
    const std::string sha =
        host::clipboardSha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
    std::string().swap(whole);
    int run = 0;
    for (auto _ : state) {
        host::testing::WorkerHarness h;
        h.ready(kLockStep);
        const std::string id = "push-" + std::to_string(++run);
        host::testing::HeapPeakWatch heap;
        h.deliver(R"({"type":"clipboard.begin","requestId":")" + id + R"(","format":"text","size":)" +
                  std::to_string(kPayload) + "}");
        const std::string why =
            pushInChunks(h, id, {{kPayload, [&](std::size_t, std::size_t) { return base64; }, sha}}, part.size(),
                         32 * part.size(), true);
        if (!why.empty()) return state.SkipWithError(why.c_str());
        cb::waitForSimulatedQuiet(1, 10000);
        countHeap(state, heap);
    }
}
BENCHMARK(TextPush)->Iterations(1)->Unit(benchmark::kMillisecond);

// The client's side of a read: acknowledges each chunk and each item, then completes. The bytes
// received, or -1.
long long readBack(host::testing::WorkerHarness& h, const std::string& id) {
    h.deliver(R"({"type":"clipboard.read","requestId":")" + id + R"("})");
    std::size_t from = 0, received = 0;
    std::map<long long, std::size_t> itemReceived;
    for (;;) {
        const int at = waitLong(
            h, [&](const Json& m) {
                const std::string t = type(m);
                return t == "clipboard.chunk" || t == "clipboard.item.end" || t == "clipboard.commit" ||
                       t == "clipboard.error";
            },
            from);
        if (at < 0) return -1;
        from = static_cast<std::size_t>(at) + 1;
        const Json m = h.sentAt(static_cast<std::size_t>(at));
        if (type(m) == "clipboard.error") return -1;
        if (type(m) == "clipboard.commit") break;
        const auto index = static_cast<long long>(number(m, "index"));
        if (type(m) == "clipboard.item.end") {
            h.deliver(R"({"type":"clipboard.item.ack","requestId":")" + id + R"(","index":)" + std::to_string(index) +
                      "}");
            continue;
        }
        const auto bytes = static_cast<std::size_t>(number(m, "_bytes"));
        received += bytes;
        itemReceived[index] += bytes;
        h.deliver(R"({"type":"clipboard.chunk.ack","requestId":")" + id + R"(","index":)" + std::to_string(index) +
                  R"(,"offset":)" + std::to_string(itemReceived[index]) + "}");
    }
    h.deliver(R"({"type":"clipboard.complete","requestId":")" + id + R"("})");
    waitLong(h, [](const Json& d) { return type(d) == "clip.diag" && number(d, "stage") == 4; }, from);
    cb::waitForSimulatedQuiet(1, 10000);
    return static_cast<long long>(received);
}

void TextRead(benchmark::State& state) {
    int run = 0;
    for (auto _ : state) {
        host::testing::WorkerHarness h;
        h.ready(kLockStep);
        h.dropChunkData = true;
        {
            // The clipboard's block, made here and gone before the watch starts: the simulated
            // clipboard keeps it in a file.
            const std::string part = piece();
            std::vector<std::uint8_t> block;
            block.reserve(2 * kPayload + 2);
            for (std::size_t i = 0; i < kPayload; ++i) {
                block.push_back(static_cast<std::uint8_t>(part[i % part.size()]));
                block.push_back(0);
            }
            block.insert(block.end(), {0, 0});
            host::testing::copyToClipboard({{cb::kCfUnicodeText, std::move(block)}});
        }
        const std::string id = "read-" + std::to_string(++run);
        host::testing::HeapPeakWatch heap;
        const long long received = readBack(h, id);
        if (received < 0) return state.SkipWithError("the read failed");
        if (static_cast<std::size_t>(received) != kPayload) return state.SkipWithError("short read");
        countHeap(state, heap);
    }
}
BENCHMARK(TextRead)->Iterations(1)->Unit(benchmark::kMillisecond);

const std::string kRichLockStep =
    R"(,"limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,)"
    R"("maxTextBytes":67108864,"maxTextUnits":67108864,"formatsProfile":2,"chunkBytes":46080,)"
    R"("maxEntries":10000,"windowUnits":32,"windowBytes":1048576})";

constexpr std::uint32_t kSide = 4096;

// The noise image's BGRA rows, top-down, and its PNG from the product's encoder; made once.
std::vector<std::uint8_t> noisePixels() {
    std::vector<std::uint8_t> pixels(std::size_t{kSide} * kSide * 4);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < pixels.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&pixels[i], &state, 8);
    }
    return pixels;
}
const std::vector<std::uint8_t>& noisePng() {
    static const std::vector<std::uint8_t> png = [] {
        const std::vector<std::uint8_t> pixels = noisePixels();
        auto writer = cb::createPngWriter(kSide, kSide, true);
        writer->writeRows(pixels.data(), kSide, kSide * 4);
        return writer->finish();
    }();
    return png;
}

void ImagePush(benchmark::State& state) {
    const std::vector<std::uint8_t>& png = noisePng();
    const std::string sha = host::clipboardSha256Hex(png);
    int run = 0;
    for (auto _ : state) {
        host::testing::WorkerHarness h;
        h.ready(kRichLockStep);
        const std::string id = "image-" + std::to_string(++run);
        host::testing::HeapPeakWatch heap;
        h.deliver(R"({"type":"clipboard.begin","requestId":")" + id + R"(","format":"image","items":[{"kind":"png","size":)" +
                  std::to_string(png.size()) + R"(,"width":4096,"height":4096}]})");
        // An acknowledgement comes every 3 chunks; the client waits for one every 24.
        const std::string why = pushInChunks(h, id, {{png.size(), base64Of(png), sha}}, host::kRichChunkBytes,
                                             24 * host::kRichChunkBytes, false);
        if (!why.empty()) return state.SkipWithError(why.c_str());
        cb::waitForSimulatedQuiet(1, 10000);
        countHeap(state, heap);
    }
}
BENCHMARK(ImagePush)->Iterations(1)->Unit(benchmark::kMillisecond);

void imageRead(benchmark::State& state, bool withPng) {
    const std::vector<std::uint8_t>& png = noisePng();
    int run = 0;
    for (auto _ : state) {
        host::testing::WorkerHarness h;
        h.ready(kRichLockStep);
        h.dropChunkData = true;
        {
            // The clipboard's blocks, made here and gone before the watch starts: the simulated
            // clipboard keeps them in files.
            std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> formats;
            const std::vector<std::uint8_t> pixels = noisePixels();
            if (withPng) formats.emplace_back(host::testing::registeredFormat(u"PNG"), png);
            formats.emplace_back(cb::kCfDibV5, cb::buildDibV5(pixels, kSide, kSide));
            if (withPng) formats.emplace_back(cb::kCfDib, cb::buildDib(pixels, kSide, kSide));
            host::testing::copyToClipboard(formats);
        }
        const std::string id = "read-" + std::to_string(++run);
        host::testing::HeapPeakWatch heap;
        const long long received = readBack(h, id);
        if (received < 0) return state.SkipWithError("the read failed");
        if (withPng && static_cast<std::size_t>(received) != png.size()) return state.SkipWithError("short read");
        if (!withPng && received < static_cast<long long>(kPayload)) return state.SkipWithError("short read");
        countHeap(state, heap);
        state.counters["png_bytes"] = static_cast<double>(received);
    }
}
void ImageRead(benchmark::State& state) { imageRead(state, true); }
void ImageReadFromDib(benchmark::State& state) { imageRead(state, false); }
BENCHMARK(ImageRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ImageReadFromDib)->Iterations(1)->Unit(benchmark::kMillisecond);

// The client's side of a paste on the offers road: a program pastes each format in turn from the
// client's content offer, and the client sends the item the worker pulls for it, at most 4 MiB
// ahead of what the worker has read. The heap's peak and what it kept, or why not.
struct PasteWire : std::enable_shared_from_this<PasteWire> {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t seq = 0, file = 0, acked = 0;
    cb::PullHooks hooks() {
        auto self = shared_from_this();
        cb::PullHooks h;
        h.sendPull = [self](std::uint64_t seq, const std::string&, std::uint64_t file, std::uint64_t) {
            std::lock_guard lock(self->mutex);
            self->seq = seq;
            self->file = file;
            self->acked = 0;
            self->changed.notify_all();
        };
        h.sendCancel = [](std::uint64_t) {};
        h.sendChunkAck = [self](std::uint64_t, std::uint64_t, std::uint64_t offset) {
            std::lock_guard lock(self->mutex);
            self->acked = offset;
            self->changed.notify_all();
        };
        h.readersWaiting = [](bool) {};
        return h;
    }
};

std::string digestOf(const std::vector<std::uint8_t>& content) {
    cb::Sha256Stream hash;
    for (std::size_t at = 0; at < content.size(); at += 32768)
        hash.update(std::span(content).subspan(at, std::min<std::size_t>(32768, content.size() - at)));
    return hash.hexDigest();
}

// `contents` are the items' bytes, `formats` what the program pastes, in order.
std::string pasteFromOffer(benchmark::State& state, const char* kind, const std::vector<cb::Item>& items,
                           const std::vector<const std::vector<std::uint8_t>*>& contents,
                           const std::vector<std::uint32_t>& formats) {
    std::vector<std::string> digests;
    for (const auto* content : contents) digests.push_back(digestOf(*content));
    auto wire = std::make_shared<PasteWire>();
    auto offer =
        cb::PullOffer::createContent("offer", kind, items, wire->hooks(), cb::PullTimeouts{}, cb::PullRenderPolicy{});
    host::testing::HeapPeakWatch heap;
    std::uint64_t seq = 0;
    for (const std::uint32_t format : formats) {
        auto paste = std::async(std::launch::async, [&] {
            cb::FormatEtc f{format, cb::kAspectContent, -1, cb::kTymedHGlobal};
            cb::Medium medium;
            if (offer->dataObject()->getData(&f, &medium) != cb::kSOk) return false;
            return !cb::mediumBytes(medium).empty();
        });
        std::uint64_t file = 0;
        {
            std::unique_lock lock(wire->mutex);
            if (!wire->changed.wait_for(lock, std::chrono::seconds(60), [&] { return wire->seq != seq; }))
                return "no pull";
            seq = wire->seq;
            file = wire->file;
        }
        if (file >= contents.size()) return "a pull of no item";
        const std::vector<std::uint8_t>& content = *contents[file];
        for (std::size_t at = 0; at < content.size(); at += 32768) {
            {
                std::unique_lock lock(wire->mutex);
                const auto room = [&] { return at < wire->acked + (4u << 20); };
                if (!wire->changed.wait_for(lock, std::chrono::seconds(60), room)) return "the pull stalled";
            }
            const auto from = content.begin() + static_cast<std::ptrdiff_t>(at);
            const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(32768, content.size() - at));
            offer->acceptChunk(seq, at, std::vector<std::uint8_t>(from, from + n));
        }
        offer->finishItem(seq, digests[file]);
        if (!paste.get()) return "the paste failed";
    }
    state.counters["peak_bytes"] = static_cast<double>(heap.peakAbove());
    offer.reset();
    state.counters["retained_bytes"] = static_cast<double>(heap.nowAbove());
    return {};
}

void TextPaste(benchmark::State& state) {
    const std::string part = piece();
    std::vector<std::uint8_t> text;
    text.reserve(kPayload);
    while (text.size() < kPayload) text.insert(text.end(), part.begin(), part.end());
    cb::Item item;
    item.kind = "text";
    item.size = text.size();
    for (auto _ : state)
        if (const std::string why = pasteFromOffer(state, "text", {item}, {&text}, {cb::kCfUnicodeText}); !why.empty())
            return state.SkipWithError(why.c_str());
}
BENCHMARK(TextPaste)->Iterations(1)->Unit(benchmark::kMillisecond);

void imagePaste(benchmark::State& state, std::uint32_t format) {
    cb::Item item;
    item.kind = "png";
    item.size = noisePng().size();
    item.width = item.height = kSide;
    for (auto _ : state)
        if (const std::string why = pasteFromOffer(state, "image", {item}, {&noisePng()}, {format}); !why.empty())
            return state.SkipWithError(why.c_str());
}
void ImagePaste(benchmark::State& state) { imagePaste(state, cb::sharedClipboardSystem().registerFormat(u"PNG")); }
void ImagePasteAsDib(benchmark::State& state) { imagePaste(state, cb::kCfDibV5); }
BENCHMARK(ImagePaste)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ImagePasteAsDib)->Iterations(1)->Unit(benchmark::kMillisecond);

// The rich rows' text and its CF_HTML: the letters a to p (a period every chunk size holds), the
// HTML the same letters in paragraphs of 1024.
constexpr std::size_t kRichText = 32u << 20;

const std::string kRichScale =
    R"(,"limits":{"scaleProfile":1,"limitsProfile":2,"formatsProfile":2,"pullProfile":1,"maxOffers":2,)"
    R"("chunkBytes":46080,"windowUnits":32,"windowBytes":1048576,"maxFiles":200000,)"
    R"("maxFileBytes":9007199254740991,"maxTotalBytes":9007199254740991,"maxTextBytes":67108864,)"
    R"("maxTextUnits":67108864,"maxEntries":200000,"maxDepth":512,"maxPathChars":1024,"maxRichBytes":67108864})";

char richLetter(std::size_t i) { return static_cast<char>('a' + i % 16); }

std::vector<std::uint8_t> richText() {
    std::vector<std::uint8_t> text(kRichText);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(richLetter(i));
    return text;
}

const std::vector<std::uint8_t>& richHtml() {
    static const std::vector<std::uint8_t> html = [] {
        std::string fragment;
        fragment.reserve(kRichText / 1024 * (1024 + 7));
        for (std::size_t at = 0; at < kRichText; at += 1024) {
            fragment += "<p>";
            for (std::size_t i = at; i < at + 1024; ++i) fragment += richLetter(i);
            fragment += "</p>";
        }
        const std::string document = cb::testing::cfHtmlDocument(fragment);
        return std::vector<std::uint8_t>(document.begin(), document.end());
    }();
    return html;
}

void RichPush(benchmark::State& state) {
    const std::vector<std::uint8_t>& html = richHtml();
    std::string textSha;
    {
        const std::vector<std::uint8_t> text = richText();
        textSha = host::clipboardSha256Hex(text);
    }
    const std::string htmlSha = host::clipboardSha256Hex(html);
    std::string fullChunk, lastChunk;
    {
        std::vector<std::uint8_t> letters(host::kRichChunkBytes);
        for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = static_cast<std::uint8_t>(richLetter(i));
        host::appendBase64(fullChunk, letters);
        host::appendBase64(lastChunk, std::span(letters).first(kRichText % host::kRichChunkBytes));
    }
    int run = 0;
    for (auto _ : state) {
        host::testing::WorkerHarness h;
        h.ready(kRichScale);
        const std::string id = "rich-" + std::to_string(++run);
        host::testing::HeapPeakWatch heap;
        h.deliver(R"({"type":"clipboard.begin","requestId":")" + id +
                  R"(","format":"richtext","items":[{"kind":"text","size":)" + std::to_string(kRichText) +
                  R"(},{"kind":"html","size":)" + std::to_string(html.size()) + "}]}");
        // An acknowledgement comes every 3 chunks; the client waits for one every 24.
        const std::string why = pushInChunks(
            h, id,
            {{kRichText, [&](std::size_t, std::size_t n) { return n == host::kRichChunkBytes ? fullChunk : lastChunk; },
              textSha},
             {html.size(), base64Of(html), htmlSha}},
            host::kRichChunkBytes, 24 * host::kRichChunkBytes, false);
        if (!why.empty()) return state.SkipWithError(why.c_str());
        cb::waitForSimulatedQuiet(1, 10000);
        countHeap(state, heap);
    }
}
BENCHMARK(RichPush)->Iterations(1)->Unit(benchmark::kMillisecond);

void RichRead(benchmark::State& state) {
    int run = 0;
    for (auto _ : state) {
        host::testing::WorkerHarness h;
        h.ready(kRichScale);
        h.dropChunkData = true;
        {
            // The clipboard's blocks, made here and gone before the watch starts: the simulated
            // clipboard keeps them in files.
            std::vector<std::uint8_t> block;
            block.reserve(2 * kRichText + 2);
            for (std::size_t i = 0; i < kRichText; ++i)
                block.insert(block.end(), {static_cast<std::uint8_t>(richLetter(i)), 0});
            block.insert(block.end(), {0, 0});
            std::vector<std::uint8_t> html = richHtml();
            html.push_back(0);
            host::testing::copyToClipboard({{cb::kCfUnicodeText, std::move(block)},
                                            {host::testing::registeredFormat(u"HTML Format"), std::move(html)}});
        }
        const std::string id = "read-" + std::to_string(++run);
        host::testing::HeapPeakWatch heap;
        const long long received = readBack(h, id);
        if (received < 0) return state.SkipWithError("the read failed");
        if (static_cast<std::size_t>(received) <= kRichText) return state.SkipWithError("no HTML was read");
        countHeap(state, heap);
    }
}
BENCHMARK(RichRead)->Iterations(1)->Unit(benchmark::kMillisecond);

void richPaste(benchmark::State& state, bool withText) {
    const std::vector<std::uint8_t> text = richText();
    const std::vector<std::uint8_t>& html = richHtml();
    std::vector<cb::Item> items(2);
    items[0].kind = "text";
    items[0].size = text.size();
    items[1].kind = "html";
    items[1].size = html.size();
    std::vector<std::uint32_t> formats{cb::sharedClipboardSystem().registerFormat(u"HTML Format")};
    if (withText) formats.push_back(cb::kCfUnicodeText);
    for (auto _ : state)
        if (const std::string why = pasteFromOffer(state, "richtext", items, {&text, &html}, formats); !why.empty())
            return state.SkipWithError(why.c_str());
}
void RichPaste(benchmark::State& state) { richPaste(state, true); }
void RichPasteAsHtml(benchmark::State& state) { richPaste(state, false); }
BENCHMARK(RichPaste)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RichPasteAsHtml)->Iterations(1)->Unit(benchmark::kMillisecond);

// The anchors: one copy of `size` bytes made and dropped.
void payloadCopy(benchmark::State& state, std::size_t size) {
    for (auto _ : state) {
        host::testing::HeapPeakWatch heap;
        {
            std::vector<std::uint8_t> copy(size);
            std::memset(copy.data(), 'a', copy.size());
            benchmark::DoNotOptimize(copy.data());
        }
        countHeap(state, heap);
    }
}
void OneRichTextCopy(benchmark::State& state) { payloadCopy(state, kRichText); }
void OnePayloadCopy(benchmark::State& state) { payloadCopy(state, kPayload); }
BENCHMARK(OneRichTextCopy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OnePayloadCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As in every host process; the zeroing also shows each block given back to the watch.
    host::zeroReleasedMemoryFromNowOn();
    return bench::runWithRatios(argc, argv, {
        {"TextPush", "OnePayloadCopy", "peak_bytes"},
        {"TextRead", "OnePayloadCopy", "peak_bytes"},
        {"TextPush", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
        {"TextRead", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
        {"ImagePush", "OnePayloadCopy", "peak_bytes"},
        {"ImageRead", "OnePayloadCopy", "peak_bytes"},
        {"ImageReadFromDib", "OnePayloadCopy", "peak_bytes"},
        {"ImagePush", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
        {"ImageRead", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
        {"ImageReadFromDib", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
        {"TextPaste", "OnePayloadCopy", "peak_bytes"},
        {"ImagePaste", "OnePayloadCopy", "peak_bytes"},
        {"ImagePasteAsDib", "OnePayloadCopy", "peak_bytes"},
        {"TextPaste", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
        {"ImagePaste", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
        {"ImagePasteAsDib", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
        {"RichPush", "OneRichTextCopy", "peak_bytes"},
        {"RichRead", "OneRichTextCopy", "peak_bytes"},
        {"RichPaste", "OneRichTextCopy", "peak_bytes"},
        {"RichPasteAsHtml", "OneRichTextCopy", "peak_bytes"},
        {"RichPush", "OneRichTextCopy", "retained_bytes", "peak_bytes"},
        {"RichRead", "OneRichTextCopy", "retained_bytes", "peak_bytes"},
        {"RichPaste", "OneRichTextCopy", "retained_bytes", "peak_bytes"},
        {"RichPasteAsHtml", "OneRichTextCopy", "retained_bytes", "peak_bytes"},
    });
}
