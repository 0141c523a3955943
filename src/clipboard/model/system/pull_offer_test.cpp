// The pull engine with real threads: a reader blocks in a stream read while a fake client
// answers its pulls from another thread; the engine's clock is replaced where time matters.
// And the data object's answers (HRESULT table) for offers of files and of content.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/data_object.h"
#include "clipboard/model/system/pull_offer.h"
#include "foundation/platform/error_testing.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

using host::errorOf;
using testing::item;

using namespace std::chrono_literals;

std::string digestOf(const std::vector<std::uint8_t>& bytes) { return host::sha256Hex(std::span<const std::uint8_t>(bytes)); }

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// The hooks' side of the engine: records every call the worker would turn into a message.
struct Wire : std::enable_shared_from_this<Wire> {
    struct Pull {
        std::uint64_t seq, file, offset;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Pull> pulls;
    std::vector<std::uint64_t> cancels;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> acks;  // seq, offset
    std::vector<bool> waiting;

    // The hooks keep the wire alive: a job thread may outlive the test that started it.
    PullHooks hooks() {
        auto self = shared_from_this();
        PullHooks h;
        h.sendPull = [self](std::uint64_t seq, const std::string&, std::uint64_t file, std::uint64_t offset) {
            std::lock_guard lock(self->mutex);
            self->pulls.push_back({seq, file, offset});
            self->changed.notify_all();
        };
        h.sendCancel = [self](std::uint64_t seq) {
            std::lock_guard lock(self->mutex);
            self->cancels.push_back(seq);
            self->changed.notify_all();
        };
        h.sendChunkAck = [self](std::uint64_t seq, std::uint64_t, std::uint64_t offset) {
            std::lock_guard lock(self->mutex);
            self->acks.emplace_back(seq, offset);
        };
        h.readersWaiting = [self](bool w) {
            std::lock_guard lock(self->mutex);
            self->waiting.push_back(w);
            self->changed.notify_all();
        };
        return h;
    }
    Pull waitPull(std::size_t index) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return pulls.size() > index; }));
        return pulls.size() > index ? pulls[index] : Pull{0, 0, 0};
    }
    void waitWaiting(bool value) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return !waiting.empty() && waiting.back() == value; }));
    }
    std::size_t pullCount() {
        std::lock_guard lock(mutex);
        return pulls.size();
    }
};

// A manual clock for the engine (reads wake at least every 250 ms and look at it).
class ManualClock {
public:
    ManualClock() : saved_(sharedPullWaitAccess().now) {
        sharedPullWaitAccess().now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_.load())); };
    }
    ~ManualClock() { sharedPullWaitAccess().now = saved_; }
    void advance(std::int64_t ms) { now_ += ms; }

private:
    std::function<std::chrono::steady_clock::time_point()> saved_;
    std::atomic<std::int64_t> now_{1000000};
};

std::shared_ptr<PullOffer> treeOffer(Wire& wire, std::vector<std::uint64_t> sizes, std::uint64_t maxPulls = 1) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Item item;
        item.kind = "file";
        item.size = sizes[i];
        // Appended, not u"f" + text: GCC 12 at -O3 takes that for an overlapping copy.
        item.path = std::u16string(u"f").append(host::toWide(std::to_string(i)));
        items.push_back(item);
    }
    PullOptions options;
    options.maxPulls = maxPulls;
    return PullOffer::create("offer-1", items, std::vector<std::int64_t>(items.size(), 0), wire.hooks(), PullTimeouts{}, options);
}

// FileContents of item `index` through the data object, as a pasting program asks for it.
ClipStream* fileContents(PullOffer& offer, std::int32_t index) {
    FormatEtc format{shellFormats().fileContents, kAspectContent, index, kTymedIStream};
    Medium medium;
    EXPECT_EQ(offer.dataObject()->getData(&format, &medium), kSOk);
    return medium.stream;
}

TEST(PullEngine, EffectiveMaxPulls) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    struct Case {
        std::uint64_t given, effective;
    } cases[] = {{0, 1}, {1, 1}, {3, 3}, {4, 4}, {7, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto offer = treeOffer(wire, {10}, c.given);
        EXPECT_EQ(offer->impl()->effectiveMaxPulls(), c.effective);
    }
}

TEST(PullEngine, ReaderGetsBytesAfterTheDigestMatchedAndAcksAreBatched) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    const auto bytes = pattern(10 * 1000);
    auto offer = treeOffer(wire, {bytes.size()});
    ClipStream* stream = fileContents(*offer, 0);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> got(bytes.size() + 5);
        std::uint32_t read = 0;
        const HResult hr = stream->read(got.data(), static_cast<std::uint32_t>(got.size()), &read);
        got.resize(read);
        return std::make_pair(hr, got);
    });
    const auto pull = wire.waitPull(0);
    EXPECT_EQ(pull.file, 0u);
    EXPECT_EQ(pull.offset, 0u);
    for (std::size_t at = 0; at < bytes.size(); at += 1000)
        offer->acceptChunk(pull.seq, at, std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + 1000));
    offer->finishItem(pull.seq, digestOf(bytes));
    const auto [hr, got] = reader.get();
    EXPECT_EQ(hr, kSFalse);  // asked for 5 more bytes than the file holds
    EXPECT_EQ(got, bytes);
    std::uint32_t read = 1;
    std::uint8_t more[4];
    EXPECT_EQ(stream->read(more, 4, &read), kSFalse);
    EXPECT_EQ(read, 0u);
    stream->release();
}

TEST(PullEngine, BadChunksFailTheRangeAndTellTheClient) {
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        const char* reason;
    } cases[] = {
        {"empty", 0, 0, "clipboard_chunk_out_of_order_or_bounds"},
        {"wrong offset", 1, 10, "clipboard_chunk_out_of_order_or_bounds"},
        {"past the end", 0, 101, "clipboard_chunk_out_of_order_or_bounds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
        std::string failure;
        PullHooks hooks = wire.hooks();
        hooks.reportFailure = [&](std::uint64_t, std::uint64_t, const std::string& reason) { failure = reason; };
        std::vector<Item> items{item("file", 100, u"a")};
        auto offer = PullOffer::create("o", items, {0}, hooks, PullTimeouts{}, PullOptions{});
        auto range = offer->impl()->openRange(0, 0);
        offer->acceptChunk(range->seq, c.offset, std::vector<std::uint8_t>(c.length, 1));
        EXPECT_EQ(range->error, c.reason);
        EXPECT_EQ(failure, c.reason);
        EXPECT_EQ(wire.cancels.size(), 1u);
        bool end = false;
        std::uint8_t b;
        EXPECT_THROW(offer->impl()->read(range, &b, 1, end, nullptr), std::runtime_error);
    }
}

TEST(PullEngine, BufferBoundAndDigestChecks) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    const std::uint64_t size = 8388609;
    std::vector<Item> items{item("file", size, u"big"), item("file", 3, u"small")};
    auto offer = PullOffer::create("o", items, {0, 0}, wire.hooks(), PullTimeouts{}, PullOptions{});
    auto range = offer->impl()->openRange(0, 0);
    for (std::uint64_t at = 0; at < 8388608; at += 65536) offer->acceptChunk(range->seq, at, std::vector<std::uint8_t>(65536, 2));
    EXPECT_TRUE(range->error.empty());  // exactly 8388608 buffered
    offer->acceptChunk(range->seq, 8388608, {3});
    EXPECT_EQ(range->error, "clipboard_transfer_failed");

    auto small = offer->impl()->openRange(1, 0);
    offer->acceptChunk(small->seq, 0, {1, 2});
    offer->finishItem(small->seq, digestOf({1, 2}));
    EXPECT_EQ(small->error, "clipboard_transfer_failed");  // an item end before the last byte

    auto upper = offer->impl()->openRange(1, 0);
    offer->acceptChunk(upper->seq, 0, {1, 2, 3});
    std::string digest = digestOf({1, 2, 3});
    for (char& ch : digest) ch = static_cast<char>(std::toupper(ch));
    offer->finishItem(upper->seq, digest);
    EXPECT_EQ(upper->error, "clipboard_transfer_hash_mismatch");
    // Answers for a request that ended are ignored.
    offer->acceptChunk(upper->seq, 3, {4});
    EXPECT_EQ(upper->error, "clipboard_transfer_hash_mismatch");
}

TEST(PullEngine, IdleReadTimesOutAfter30Seconds) {
    ManualClock clock;
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    auto offer = treeOffer(wire, {100});
    ClipStream* stream = fileContents(*offer, 0);
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t buffer[100];
        std::uint32_t read = 0;
        return stream->read(buffer, 100, &read);
    });
    wire.waitWaiting(true);
    clock.advance(29999);
    EXPECT_EQ(reader.wait_for(400ms), std::future_status::timeout);
    clock.advance(2);
    EXPECT_EQ(reader.get(), static_cast<HResult>(0x800705B4));
    // The failure sticks until a seek moves the position.
    std::uint8_t b;
    std::uint32_t read = 0;
    EXPECT_EQ(stream->read(&b, 1, &read), static_cast<HResult>(0x800705B4));
    std::uint64_t at = 0;
    EXPECT_EQ(stream->seek(0, kSeekSet, &at), kSOk);
    EXPECT_EQ(stream->read(&b, 1, &read), static_cast<HResult>(0x800705B4));
    EXPECT_EQ(stream->seek(1, kSeekSet, &at), kSOk);
    const std::size_t pulls = wire.pullCount();
    auto second = std::async(std::launch::async, [&] { return stream->read(&b, 1, &read); });
    wire.waitPull(pulls);
    offer->expire("clipboard_offer_expired");
    EXPECT_EQ(second.get(), static_cast<HResult>(0x800704D4));
    stream->release();
}

TEST(PullEngine, AbortingCancelRefusesReadsFor4Seconds) {
    ManualClock clock;
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    auto offer = treeOffer(wire, {100});
    auto range = offer->impl()->openRange(0, 0);
    offer->cancel("clipboard_cancelled", true);
    EXPECT_TRUE(range->cancelled);
    const std::size_t pulls = wire.pullCount();
    auto refused = offer->impl()->openRange(0, 0);
    EXPECT_EQ(refused->error, "clipboard_cancelled");
    clock.advance(3999);
    EXPECT_EQ(offer->impl()->openRange(0, 0)->error, "clipboard_cancelled");
    EXPECT_EQ(wire.pullCount(), pulls);
    clock.advance(1);
    EXPECT_TRUE(offer->impl()->openRange(0, 0)->error.empty());
    EXPECT_EQ(wire.pullCount(), pulls + 1);
}

TEST(PullEngine, ReleaseWhileReadBlockedCancelsTheRead) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    auto offer = treeOffer(wire, {100});
    ClipStream* stream = fileContents(*offer, 0);
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t buffer[100];
        std::uint32_t read = 0;
        return stream->read(buffer, 100, &read);
    });
    wire.waitPull(0);
    wire.waitWaiting(true);
    stream->release();  // the last outside reference
    EXPECT_EQ(reader.get(), static_cast<HResult>(0x800704C7));
    wire.waitWaiting(false);
}

TEST(PullEngine, PrefetchesSmallFollowingFiles) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    auto offer = treeOffer(wire, {10, 0, 20, 2000000}, 4);
    auto first = offer->impl()->openRange(0, 0);
    // File 1 is empty and skipped; file 3 is over 1 MiB and waits for a reader.
    ASSERT_EQ(wire.pullCount(), 2u);
    EXPECT_EQ(wire.pulls[1].file, 2u);
    offer->acceptChunk(wire.pulls[1].seq, 0, pattern(20));
    offer->finishItem(wire.pulls[1].seq, digestOf(pattern(20)));
    auto prefetched = offer->impl()->openRange(2, 0);
    EXPECT_TRUE(prefetched->complete);
    EXPECT_EQ(wire.pullCount(), 2u);
}

// ---- The data object ----

TEST(DataObject, FileOfferAnswers) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    std::vector<Item> items{item("dir", 0, u"d"), item("file", 5, u"d\\a.txt"), item("file", 0, u"z")};
    auto offer = PullOffer::create("o", items, {0, -5, 0}, wire.hooks(), PullTimeouts{}, PullOptions{});
    PullDataObject& object = *offer->dataObject();
    EXPECT_TRUE(object.asyncCapable());
    const ShellFormats& shell = shellFormats();
    std::vector<FormatEtc> formats;
    ASSERT_EQ(object.enumFormats(1, &formats), kSOk);
    ASSERT_EQ(formats.size(), 5u);
    EXPECT_EQ(formats[0].format, shell.fileGroupDescriptor);
    EXPECT_EQ(formats[1].tymed, kTymedIStream);
    EXPECT_EQ(object.enumFormats(2, &formats), kENotImpl);

    struct Case {
        const char* name;
        FormatEtc format;
        HResult result;
    } cases[] = {
        {"lindex -1", {shell.fileContents, 1, -1, kTymedIStream}, kDvELindex},
        {"a directory", {shell.fileContents, 1, 0, kTymedIStream}, kDvELindex},
        {"the item count", {shell.fileContents, 1, 3, kTymedIStream}, kDvELindex},
        {"hglobal contents", {shell.fileContents, 1, 1, kTymedHGlobal}, kDvETymed},
        {"other aspect", {shell.fileContents, 4, 1, kTymedIStream}, kDvEDvAspect},
        {"unknown format", {kCfUnicodeText, 1, -1, kTymedHGlobal}, kDvEFormatEtc},
        {"descriptor", {shell.fileGroupDescriptor, 1, -1, kTymedHGlobal}, kSOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Medium medium;
        EXPECT_EQ(object.getData(&c.format, &medium), c.result);
        if (medium.stream) medium.stream->release();
    }
    auto block = [&](std::uint32_t format) {
        FormatEtc f{format, 1, -1, kTymedHGlobal};
        Medium medium;
        EXPECT_EQ(object.getData(&f, &medium), kSOk);
        return mediumBytes(medium);
    };
    EXPECT_EQ(block(shell.zoneIdentifier), (std::vector<std::uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(block(shell.untrustedDragDrop), (std::vector<std::uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(block(shell.preferredDropEffect), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    const auto descriptor = block(shell.fileGroupDescriptor);
    ASSERT_EQ(descriptor.size(), 4u + 3 * 592);
    auto u32 = [&](std::size_t at) {
        return descriptor[at] | descriptor[at + 1] << 8 | descriptor[at + 2] << 16 | static_cast<std::uint32_t>(descriptor[at + 3]) << 24;
    };
    EXPECT_EQ(u32(4 + 592 * 2 + 36), kAttributeNormal);                 // a file with attributes 0
    EXPECT_EQ(u32(4 + 592 * 0 + 36), kAttributeDirectory);              // a directory
    EXPECT_EQ(u32(4 + 592 * 1 + 56), static_cast<std::uint32_t>(116444736000000000ULL));  // before 1970: 1970
    VirtualTree longName;
    longName.items = {item("file", 1, std::u16string(300, u'x'))};
    const auto cut = buildFileGroupDescriptor(longName);
    EXPECT_EQ(cut[4 + 72 + 2 * 258], 'x');
    EXPECT_EQ(cut[4 + 72 + 2 * 259], 0);  // 259 units and a terminator

    FormatEtc performed{shell.discardedSetData[0], 1, -1, kTymedHGlobal};
    bool released = false;
    EXPECT_EQ(object.setData(&performed, true, [&] { released = true; }), kSOk);
    EXPECT_TRUE(released);
    FormatEtc text{kCfUnicodeText, 1, -1, kTymedHGlobal};
    EXPECT_EQ(object.setData(&text, true, nullptr), kENotImpl);

    int active = 0;
    offer->impl()->hooks.operationActive = nullptr;
    (void)active;
    EXPECT_EQ(object.startOperation(), kSOk);
    EXPECT_TRUE(object.inOperation());
    EXPECT_EQ(object.endOperation(kEFail), kSOk);

    // After expiry every request reports the expiry's code.
    offer->expire("clipboard_offer_expired");
    Medium medium;
    FormatEtc contents{shell.fileContents, 1, 1, kTymedIStream};
    EXPECT_EQ(object.getData(&contents, &medium), static_cast<HResult>(0x800704D4));
    EXPECT_EQ(object.queryGetData(&contents), static_cast<HResult>(0x800704D4));
}

TEST(DataObject, StreamSeekAndStat) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    auto offer = treeOffer(wire, {10});
    ClipStream* stream = fileContents(*offer, 0);
    std::uint64_t at = 99;
    EXPECT_EQ(stream->seek(10, kSeekSet, &at), kSOk);
    EXPECT_EQ(at, 10u);
    EXPECT_EQ(stream->seek(1, kSeekCur, &at), kStgEInvalidFunction);
    EXPECT_EQ(at, 10u);
    EXPECT_EQ(stream->seek(-11, kSeekEnd, &at), kStgEInvalidFunction);
    EXPECT_EQ(stream->seek(0, 3, &at), kStgEInvalidFunction);
    ClipStream::Stat stat;
    EXPECT_EQ(stream->stat(&stat), kSOk);
    EXPECT_EQ(stat.size, 10u);
    EXPECT_EQ(stream->stat(nullptr), kStgEInvalidPointer);
    stream->release();
}

TEST(DataObject, ContentOfferOffersOnlyItsFormats) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    auto offer = PullOffer::createContent("t", "text", {item("text", 5)}, wire.hooks(), PullTimeouts{}, PullRenderPolicy{});
    EXPECT_FALSE(offer->dataObject()->asyncCapable());
    std::vector<FormatEtc> formats;
    offer->dataObject()->enumFormats(1, &formats);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].format, kCfUnicodeText);
}

TEST(DataObject, ReasonToHresultTable) {
    struct Case {
        const char* reason;
        std::uint32_t code;
    } cases[] = {
        {"clipboard_timeout", 0x800705B4},          {"clipboard_hash_mismatch", 0x80070017},
        {"clipboard_file_unavailable", 0x800703EE}, {"clipboard_file_locked", 0x80070020},
        {"clipboard_changed", 0x800704C7},          {"clipboard_policy_denied", 0x80070005},
        {"authorization_revoked", 0x800704D4},      {"anything else", 0x80004005},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<std::uint32_t>(reasonToHresult(c.reason)), c.code) << c.reason;
}

// ---- Render jobs ----

TEST(RenderJobs, ConcurrentTextRendersShareOnePull) {
    ManualClock clock;
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    const std::string text = "hello, paste";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto offer = PullOffer::createContent("t", "text", {item("text", bytes.size())}, wire.hooks(), PullTimeouts{}, PullRenderPolicy{});
    FormatEtc format{kCfUnicodeText, 1, -1, kTymedHGlobal};
    auto paste = [&] {
        Medium medium;
        const HResult hr = offer->dataObject()->getData(&format, &medium);
        return std::make_pair(hr, mediumBytes(medium));
    };
    auto a = std::async(std::launch::async, paste);
    auto b = std::async(std::launch::async, paste);
    const auto pull = wire.waitPull(0);
    offer->acceptChunk(pull.seq, 0, bytes);
    offer->finishItem(pull.seq, digestOf(bytes));
    std::vector<std::uint8_t> expected;
    for (char16_t c : host::toWide(text)) {
        expected.push_back(static_cast<std::uint8_t>(c));
        expected.push_back(0);
    }
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(a.get(), std::make_pair(kSOk, expected));
    EXPECT_EQ(b.get(), std::make_pair(kSOk, expected));
    EXPECT_EQ(wire.pullCount(), 1u);
    clock.advance(599000);
    EXPECT_EQ(paste(), std::make_pair(kSOk, expected));
    EXPECT_EQ(wire.pullCount(), 1u);  // served from the item cache within 600 s
}

TEST(RenderJobs, RenderAfterExpiryReturnsAtOnce) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    auto offer = PullOffer::createContent("t", "text", {item("text", 5)}, wire.hooks(), PullTimeouts{}, PullRenderPolicy{});
    offer->expire("clipboard_offer_expired");
    FormatEtc format{kCfUnicodeText, 1, -1, kTymedHGlobal};
    Medium medium;
    EXPECT_EQ(offer->dataObject()->getData(&format, &medium), static_cast<HResult>(0x800704D4));
    std::string error;
    EXPECT_EQ(offer->impl()->item(0, error), nullptr);
    EXPECT_EQ(error, "clipboard_offer_expired");
    EXPECT_EQ(wire.pullCount(), 0u);
}

TEST(RenderJobs, ClipboardChangeEndsTheWait) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    auto offer = PullOffer::createContent("t", "text", {item("text", 5)}, wire.hooks(), PullTimeouts{}, PullRenderPolicy{});
    std::atomic<bool> current{true};
    offer->impl()->clipboardCheck = [&] { return current.load(); };
    auto render = std::async(std::launch::async, [&] {
        std::string error;
        offer->impl()->item(0, error);
        return error;
    });
    wire.waitPull(0);
    const auto changedAt = std::chrono::steady_clock::now();
    current = false;
    EXPECT_EQ(render.get(), "clipboard_changed");
    EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 2s);  // one 100 ms slice, with room for a slow build
    // The cancelled job's read notices at its next wake; let it finish before the next test.
    wire.waitWaiting(false);
}

TEST(OfferCreation, ChecksAndLimits) {
    auto wirePtr = std::make_shared<Wire>();
    Wire& wire = *wirePtr;
    auto tree = [&](std::vector<Item> items) {
        return PullOffer::create("o", items, std::vector<std::int64_t>(items.size(), 0), wire.hooks(), PullTimeouts{}, PullOptions{});
    };
    EXPECT_EQ(errorOf([&] { tree({item("file", 1, u"a\\b")}); }), "clipboard_selected_file_unavailable");
    EXPECT_EQ(errorOf([&] { tree({item("file", 1, u"A"), item("file", 1, u"a")}); }), "clipboard_duplicate_file_name");
    std::u16string long259;
    while (long259.size() < 259) long259 += long259.empty() ? u"d" : u"\\d";
    std::vector<Item> chain;
    std::u16string path;
    for (std::size_t i = 0; i < 130; ++i) {
        if (i) path += u'\\';
        path += u'd';
        if (path.size() > 259) break;
        chain.push_back(item("dir", 0, path));
    }
    EXPECT_EQ(errorOf([&] { tree(chain); }), "");
    EXPECT_EQ(errorOf([&] { tree({item("file", 1, std::u16string(200, u'a') + u"\\" + std::u16string(58, u'b'))}); }),
              "clipboard_selected_file_unavailable");  // its parent was not listed
    EXPECT_EQ(errorOf([&] { tree({item("file", 1, std::u16string(255, u'a')), item("file", 1, std::u16string(260, u'b'))}); }),
              "clipboard_path_too_long");
    auto content = [&](const std::string& kind, std::vector<Item> items) {
        return errorOf([&] { PullOffer::createContent("c", kind, items, wire.hooks(), PullTimeouts{}, PullRenderPolicy{}); });
    };
    Item image = item("png", 1);
    image.width = 8000;
    image.height = 8000;
    EXPECT_EQ(content("image", {image}), "");
    image.width = 8001;
    EXPECT_EQ(content("image", {image}), "clipboard_image_too_large");
    EXPECT_EQ(content("image", {item("png", 0, u"", 1, 1)}), "clipboard_image_too_large");
    EXPECT_EQ(content("richtext", {item("text", 1), item("html", 0)}), "clipboard_selected_file_unavailable");
    EXPECT_EQ(content("text", {item("text", 67108864)}), "");
    EXPECT_EQ(content("text", {item("text", 67108865)}), "clipboard_text_too_large");
    EXPECT_EQ(content("text", {item("text", 1), item("text", 1), item("text", 1), item("text", 1)}), "clipboard_entry_count_limit");
    EXPECT_EQ(content("jpeg", {item("jpeg", 1)}), "unsupported_clipboard_format");
}

}  // namespace
}  // namespace host::clipboard
