// The clipboard worker on the simulated machine: its channel session, its change reports on a
// manual clock, diagnostics and the read requests it serves in lock-step.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/linux/simulated_windows.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_diagnostics.h"
#include "clipboard/redirect/linux/worker_harness_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

namespace cb = host::clipboard;
using testing::copyToClipboard;
using testing::unicodeTextBlock;
using testing::WorkerHarness;

std::string type(const Json& m) { return jsonString(&jsonMember(&m, "type")); }
double number(const Json& m, const char* key) { return jsonNumber(&jsonMember(&m, key), -1); }

const std::string kPasteProfile =
    R"(,"limits":{"scaleProfile":1,"limitsProfile":2,"formatsProfile":2,"pullProfile":1,"maxOffers":2,)"
    R"("chunkBytes":46080,"windowUnits":32,"windowBytes":1048576,"maxFiles":200000,)"
    R"("maxFileBytes":9007199254740991,"maxTotalBytes":9007199254740991,"maxTextBytes":67108864,)"
    R"("maxTextUnits":67108864,"maxEntries":200000,"maxDepth":512,"maxPathChars":1024,"maxRichBytes":67108864,)"
    R"("onPasteProfile":1,"pushTextBytes":1048576,"pushImageBytes":8388608})"
    R"(,"clipboardSync":true,"clipboardSettled":"text-image-250-v1","clipboardIntent":"text-image-pending-v1")";

TEST(ClipboardWorkerChannel, LimitsNegotiation) {
    struct Case {
        const char* name;
        std::string limits;
        std::uint64_t maxFiles, maxTextBytes, maxEntries, maxDepth;
        bool limitsProfile, richFormats, pullOffers, scaleProfile;
    };
    const std::string five = R"("limitsProfile":2,"maxFiles":64,"maxFileBytes":1048576,"maxTotalBytes":4194304,"maxTextBytes":65536,"maxTextUnits":65536)";
    const std::string scale = kPasteProfile.substr(10, kPasteProfile.find("\"onPasteProfile\"") - 11) + "}";
    std::string scale511 = scale;
    scale511.replace(scale511.find("\"maxDepth\":512"), 14, "\"maxDepth\":511");
    const Case cases[] = {
        {"limits profile", "{" + five + "}", 64, 65536, 10000, 32, true, false, false, false},
        {"129 files", "{" + std::string(five).replace(five.find("64"), 2, "129") + "}", 128, 131072, 10000, 32, false,
         false, false, false},
        {"file bytes above the total",
         R"({"limitsProfile":2,"maxFiles":64,"maxFileBytes":9,"maxTotalBytes":8,"maxTextBytes":1,"maxTextUnits":1})", 128,
         131072, 10000, 32, false, false, false, false},
        {"formats and pull", "{" + five + R"(,"formatsProfile":2,"chunkBytes":46080,"maxEntries":10000,"windowUnits":32,"windowBytes":1048576,"pullProfile":1,"maxOffers":2})",
         64, 65536, 10000, 32, true, true, true, false},
        {"scale profile", scale, 200000, 67108864, 200000, 512, true, true, true, true},
        {"scale with one value off", scale511, 128, 131072, 10000, 32, false, false, false, false},
        {"no limits", "", 128, 131072, 10000, 32, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerHarness h;
        h.ready(c.limits.empty() ? "" : ",\"limits\":" + c.limits);
        const ClipboardWorker::Limits l = h.worker().limitsSnapshot();
        EXPECT_EQ(l.maxFiles, c.maxFiles);
        EXPECT_EQ(l.maxTextBytes, c.maxTextBytes);
        EXPECT_EQ(l.maxEntries, c.maxEntries);
        EXPECT_EQ(l.maxDepth, c.maxDepth);
        EXPECT_EQ(l.limitsProfile, c.limitsProfile);
        EXPECT_EQ(l.richFormats, c.richFormats);
        EXPECT_EQ(l.pullOffers, c.pullOffers);
        EXPECT_EQ(l.scaleProfile, c.scaleProfile);
        EXPECT_FALSE(l.pasteNotifications);
    }
}

TEST(ClipboardWorkerChannel, HandshakeGenerationsAndErrors) {
    WorkerHarness h;
    // Nothing is sent before the handshake.
    h.worker().send(R"({"type":"clipboard.x"})");
    h.deliver(R"({"type":"clipboard.ready","protocol":"clipboard-v2","sessionId":"sess-1"})");
    h.ready("", 3);
    EXPECT_EQ(h.worker().channelGeneration(), 3u);
    h.worker().sendPacket(R"({"type":"clipboard.x","n":1})", 2);  // another generation: dropped
    h.worker().sendError("id.with.dot", "clipboard_busy");
    h.worker().sendError("", "clipboard_busy");
    h.worker().sendError(std::string(65, 'a'), "clipboard_busy");
    h.worker().sendError("pullc-7", "clipboard_busy");
    const int error = h.waitForType("clipboard.error");
    ASSERT_GE(error, 0);
    const std::vector<Json> sent = h.sent();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(jsonString(&jsonMember(&sent[0], "requestId")), "pullc-7");

    // A content message of an older generation is dropped; a read without a channel is refused.
    h.deliver(R"({"type":"clipboard.read","requestId":"r-old"})", 2);
    h.deliver(R"({"type":"clipboard.channel.closed"})", 3);
    h.deliver(R"({"type":"clipboard.read","requestId":"r-1"})", 3);
    EXPECT_TRUE(h.noneOfType("clipboard.error", 1)) << "the channel is closed: the answer has no channel to go on";
    EXPECT_FALSE(h.worker().ready());
}

TEST(ClipboardWorkerChannel, WatchEpochsWithTheIntentProfile) {
    WorkerHarness h;
    h.ready(kPasteProfile);
    auto watch = [&](bool enabled, const std::string& epoch) {
        h.deliver(R"({"type":"clipboard.watch","sessionId":"sess-1","enabled":)" + std::string(enabled ? "true" : "false") +
                  (epoch.empty() ? "" : ",\"watchEpoch\":" + epoch) + "}");
        cb::waitForSimulatedQuiet(1, 10000);
    };
    watch(true, "3");
    EXPECT_TRUE(h.worker().watchEnabled());
    watch(false, "2");
    EXPECT_TRUE(h.worker().watchEnabled()) << "another epoch's disable is ignored";
    watch(true, "2");
    watch(false, "");  // without an epoch: dropped
    EXPECT_TRUE(h.worker().watchEnabled());
    h.deliver(R"({"type":"clipboard.watch","sessionId":"sess-1","enabled":false,"watchEpoch":3,"extra":1})");
    cb::waitForSimulatedQuiet(1, 10000);
    EXPECT_TRUE(h.worker().watchEnabled()) << "an extra member: dropped";
    watch(false, "3");
    EXPECT_FALSE(h.worker().watchEnabled());
}

// The intent profile with its watch on.
WorkerHarness& watching(WorkerHarness& h) {
    h.ready(kPasteProfile);
    h.deliver(R"({"type":"clipboard.watch","sessionId":"sess-1","enabled":true,"watchEpoch":1})");
    for (int i = 0; i < 1000 && !h.worker().watchEnabled(); ++i) cb::waitForSimulatedQuiet(1, 10);
    h.advance(0);
    return h;
}

TEST(ClipboardChangeWatch, TextCopyReportsIntentAtOnceAndChangeAt250) {
    WorkerHarness h;
    watching(h);
    const std::uint64_t copied = h.now();
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(u"hello")}});
    const std::uint32_t sequence = testing::clipboardSequence();
    const int intent = h.waitForType("clipboard.intent");
    ASSERT_GE(intent, 0);
    Json m = h.sent()[intent];
    EXPECT_EQ(number(m, "sequence"), sequence);
    EXPECT_EQ(jsonString(&jsonMember(&m, "kind")), "text");
    EXPECT_EQ(number(m, "watchEpoch"), 1);
    EXPECT_EQ(number(m, "_at"), copied);
    h.advance(249);
    EXPECT_TRUE(h.noneOfType("clipboard.changed"));
    h.advance(1);
    const int changed = h.waitForType("clipboard.changed");
    ASSERT_GE(changed, 0);
    m = h.sent()[changed];
    EXPECT_EQ(number(m, "sequence"), sequence);
    EXPECT_EQ(jsonString(&jsonMember(&m, "settled")), "text-image-250-v1");
    EXPECT_EQ(number(m, "_at"), copied + 250);
    // The diagnostic of the report: stage 11 with the format mask (text).
    EXPECT_GE(h.waitFor([](const Json& d) { return type(d) == "clip.diag" && number(d, "stage") == 11 && number(d, "items") == 8; }), 0);
}

TEST(ClipboardChangeWatch, FilesAreReportedAfter80Milliseconds) {
    WorkerHarness h;
    watching(h);
    const std::uint64_t copied = h.now();
    copyToClipboard({{cb::kCfHdrop, std::vector<std::uint8_t>(24, 0)}});
    const int intent = h.waitForType("clipboard.intent");
    ASSERT_GE(intent, 0);
    EXPECT_EQ(jsonString(&jsonMember(&h.sent()[intent], "kind")), "other");
    h.advance(79);
    EXPECT_TRUE(h.noneOfType("clipboard.changed"));
    h.advance(1);
    const int changed = h.waitForType("clipboard.changed");
    ASSERT_GE(changed, 0);
    const Json m = h.sent()[changed];
    EXPECT_EQ(number(m, "_at"), copied + 80);
    EXPECT_TRUE(jsonMember(&m, "settled").isNull());
}

TEST(ClipboardChangeWatch, ABurstIsReportedOnce) {
    WorkerHarness h;
    watching(h);
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(std::u16string(u"v").append(host::toWide(std::to_string(i))))}});
        ASSERT_GE(h.waitFor([&](const Json& m) {
            return type(m) == "clipboard.intent" && number(m, "sequence") == testing::clipboardSequence();
        }),
                  0);
        last = h.now();
        h.advance(40);
    }
    h.advance(210);
    ASSERT_GE(h.waitForType("clipboard.changed"), 0);
    int intents = 0, changes = 0;
    for (const Json& m : h.sent()) {
        intents += type(m) == "clipboard.intent";
        if (type(m) == "clipboard.changed") {
            ++changes;
            EXPECT_EQ(number(m, "sequence"), testing::clipboardSequence());
            EXPECT_EQ(number(m, "_at"), last + 250) << "the timer was re-armed by each change";
        }
    }
    EXPECT_EQ(intents, 3);
    EXPECT_EQ(changes, 1);
}

TEST(ClipboardChangeWatch, TheWorkersOwnWriteIsNotReported) {
    WorkerHarness h;
    watching(h);
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(u"mine")}}, h.worker().window());
    EXPECT_GE(h.waitFor([](const Json& d) {
        return type(d) == "clip.diag" && number(d, "stage") == 10 && number(d, "error") == 2;
    }),
              0);
    h.advance(300);
    EXPECT_TRUE(h.noneOfType("clipboard.intent"));
    EXPECT_TRUE(h.noneOfType("clipboard.changed"));
}

TEST(ClipboardChangeWatch, ADisableWhileAReportIsPendingDropsIt) {
    WorkerHarness h;
    watching(h);
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(u"x")}});
    ASSERT_GE(h.waitForType("clipboard.intent"), 0);
    h.deliver(R"({"type":"clipboard.watch","sessionId":"sess-1","enabled":false,"watchEpoch":1})");
    EXPECT_GE(h.waitFor([](const Json& d) {
        return type(d) == "clip.diag" && number(d, "stage") == 14 && number(d, "error") == 4;
    }),
              0);
    h.advance(300);
    EXPECT_TRUE(h.noneOfType("clipboard.changed"));
}

TEST(ClipboardChangeWatch, NoIntentWithoutTheProfile) {
    WorkerHarness h;
    h.ready();
    h.deliver(R"({"type":"clipboard.watch","sessionId":"sess-1","enabled":true})");
    for (int i = 0; i < 1000 && !h.worker().watchEnabled(); ++i) cb::waitForSimulatedQuiet(1, 10);
    h.advance(0);
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(u"x")}});
    h.advance(250);
    const int changed = h.waitForType("clipboard.changed");
    ASSERT_GE(changed, 0);
    EXPECT_TRUE(jsonMember(&h.sent()[changed], "watchEpoch").isNull());
    EXPECT_TRUE(jsonMember(&h.sent()[changed], "settled").isNull());
    EXPECT_TRUE(h.noneOfType("clipboard.intent"));
}

// The client's side of a lock-step read, answered from the test.
TEST(ClipboardWorkerRead, LockStepTextAndAnEmptyClipboard) {
    WorkerHarness h;
    h.ready();
    // 20001 UTF-16 units (within the default 32768) and 40001 UTF-8 bytes: two chunks.
    std::u16string text(20000, u'\u00e9');
    text += u"x";
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(text)}});
    h.deliver(R"({"type":"clipboard.read","requestId":"r-1"})");
    const int begin = h.waitForType("clipboard.begin");
    ASSERT_GE(begin, 0);
    EXPECT_EQ(number(h.sent()[begin], "size"), 40001);
    std::string received;
    std::size_t at = begin + 1;
    for (;;) {
        const int i = h.waitFor([](const Json& m) { return type(m) == "clipboard.chunk" || type(m) == "clipboard.item.end"; }, at);
        ASSERT_GE(i, 0);
        const Json m = h.sent()[i];
        at = i + 1;
        if (type(m) == "clipboard.item.end") {
            EXPECT_EQ(jsonString(&jsonMember(&m, "sha256")), clipboardSha256Hex(std::span(
                                                                 reinterpret_cast<const std::uint8_t*>(received.data()), received.size())));
            h.deliver(R"({"type":"clipboard.item.ack","requestId":"r-1","index":0})");
            break;
        }
        const std::vector<std::uint8_t> bytes = decodeClipboardBase64(jsonString(&jsonMember(&m, "data")), kPlainChunkBytes);
        EXPECT_EQ(number(m, "offset"), received.size());
        received.append(bytes.begin(), bytes.end());
        h.deliver(R"({"type":"clipboard.chunk.ack","requestId":"r-1","index":0,"offset":)" + std::to_string(received.size()) + "}");
    }
    EXPECT_EQ(received, toUtf8(text));
    ASSERT_GE(h.waitForType("clipboard.commit", at), 0);
    h.deliver(R"({"type":"clipboard.complete","requestId":"r-1"})");
    EXPECT_GE(h.waitFor([](const Json& d) { return type(d) == "clip.diag" && number(d, "stage") == 4; }), 0);

    // An empty clipboard: exactly one message, the error.
    copyToClipboard({});
    const std::size_t before = h.count();
    h.deliver(R"({"type":"clipboard.read","requestId":"r-2"})");
    const int error = h.waitForType("clipboard.error", before);
    ASSERT_GE(error, 0);
    EXPECT_EQ(jsonString(&jsonMember(&h.sent()[error], "reason")), "clipboard_empty");
    EXPECT_TRUE(h.noneOfType("clipboard.begin", before));
    // The same request id twice is refused.
    h.deliver(R"({"type":"clipboard.read","requestId":"r-2"})");
    const int again = h.waitFor([](const Json& m) {
        return type(m) == "clipboard.error" && jsonString(&jsonMember(&m, "reason")) == "clipboard_read_failed";
    });
    EXPECT_GE(again, 0);
}

// A synchronised request id: a fixed key and a sequence.
std::string syncId(int sequence) {
    char tail[17];
    std::snprintf(tail, sizeof tail, "%016x", sequence);
    return "0123456789abcdef0123456789abcdef-" + std::string(tail);
}

TEST(ClipboardWorkerRead, ConditionalReadRules) {
    WorkerHarness h;
    h.ready(kPasteProfile);
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(u"x")}});
    const std::string sequence = std::to_string(testing::clipboardSequence());
    auto read = [&](int id, const std::string& members) {
        h.deliver(R"({"type":"clipboard.read","requestId":")" + syncId(id) + "\"" + members + "}");
        const int i = h.waitFor([&](const Json& m) { return jsonString(&jsonMember(&m, "requestId")) == syncId(id); });
        EXPECT_GE(i, 0);
        return i < 0 ? Json() : h.sent()[i];
    };
    auto reason = [](const Json& m) { return jsonString(&jsonMember(&m, "reason")); };
    const std::string conditional = R"(,"expectedSequence":)" + sequence + R"(,"textImageOnly":true,"watchEpoch":1)";
    // The intent profile with no watch: every conditional read is refused.
    EXPECT_EQ(reason(read(1, conditional)), "clipboard_read_failed");
    h.deliver(R"({"type":"clipboard.watch","sessionId":"sess-1","enabled":true,"watchEpoch":1})");
    EXPECT_EQ(reason(read(2, R"(,"expectedSequence":1,"textImageOnly":true,"watchEpoch":1)")), "clipboard_changed");
    EXPECT_EQ(reason(read(3, conditional + R"(,"x":1)")), "clipboard_read_failed") << "an extra member";
    EXPECT_EQ(reason(read(4, R"(,"textImageOnly":false)")), "clipboard_read_failed") << "no expected sequence";
    // The right sequence: the text is pushed.
    EXPECT_EQ(type(read(5, conditional)), "clipboard.begin");
}

// With the paste profile a change report first withdraws the offers made of the earlier content.
TEST(ClipboardChangeWatch, AReportFirstWithdrawsTheSourceOffers) {
    WorkerHarness h;
    watching(h);
    auto copied = [&](const std::u16string& text) {
        const std::size_t from = h.count();
        copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(text)}});
        const std::uint32_t sequence = testing::clipboardSequence();
        EXPECT_GE(h.waitFor([&](const Json& m) { return type(m) == "clipboard.intent" && number(m, "sequence") == sequence; }, from), 0);
        h.advance(250);
        const int changed = h.waitForType("clipboard.changed", from);
        EXPECT_GE(changed, 0);
        return std::pair<std::size_t, int>(from, changed);
    };
    copied(std::u16string(1048577, u'a'));
    // Text above 1 MiB is offered, not pushed.
    h.deliver(R"({"type":"clipboard.read","requestId":")" + syncId(1) + "\"}");
    const int offer = h.waitForType("clipboard.offer");
    ASSERT_GE(offer, 0);
    EXPECT_EQ(jsonString(&jsonMember(&h.sent()[offer], "requestId")), syncId(1));
    h.deliver(R"({"type":"clipboard.complete","requestId":")" + syncId(1) + "\"}");
    ASSERT_GE(h.waitFor([](const Json& d) { return type(d) == "clip.diag" && number(d, "stage") == 4; }), 0);

    const auto [from, changed] = copied(u"next");
    const int withdraw = h.waitForType("clipboard.offer.withdraw", from);
    ASSERT_GE(withdraw, 0);
    EXPECT_LT(withdraw, changed);
    EXPECT_EQ(jsonString(&jsonMember(&h.sent()[withdraw], "requestId")), syncId(1));
    // The registry is empty afterwards: the next report withdraws nothing.
    const auto again = copied(u"again");
    EXPECT_TRUE(h.noneOfType("clipboard.offer.withdraw", again.first));
}

// Past its first failures of a stage in an hour of the tick clock the worker only counts them;
// the first one it sends in a later hour carries the count, and the service writes it.
TEST(ClipboardWorkerDiagnostics, TheFailuresHeldBackAreCountedAndTheBudgetRenewsHourly) {
    WorkerHarness h;
    h.ready();
    int begins = 0;
    // A begin of no known format fails before its transfer starts: stage 5. Its diagnostic, when
    // there is one, goes before its answer.
    auto refusedBegin = [&] {
        const std::string id = "odd-" + std::to_string(++begins);
        const std::size_t from = h.count();
        h.deliver(R"({"type":"clipboard.begin","requestId":")" + id + R"(","format":"bogus"})");
        EXPECT_GE(h.waitFor([&](const Json& m) {
            return type(m) == "clipboard.error" && jsonString(&jsonMember(&m, "requestId")) == id;
        }, from), 0) << id;
    };
    auto stageFive = [&] {
        std::vector<Json> diags;
        for (const Json& m : h.sent())
            if (type(m) == "clip.diag" && number(m, "stage") == 5) diags.push_back(m);
        return diags;
    };
    for (int i = 0; i < 11; ++i) refusedBegin();
    std::vector<Json> diags = stageFive();
    ASSERT_EQ(diags.size(), ClipboardWorker::kFailureDiagnosticsSent);
    for (const Json& d : diags) EXPECT_TRUE(jsonMember(&d, "dropped").isNull()) << serializeJson(&d);

    struct Case {
        const char* name;
        std::uint64_t advance;
        int failures;
        std::size_t sent;      // stage 5 diagnostics so far
        double lastDropped;    // of the last one sent, -1: none
    };
    constexpr std::uint64_t kHour = ClipboardWorker::kFailureDiagnosticsPeriodMs;
    const Case cases[] = {
        {"a millisecond short of the hour: still held back", kHour - 1, 1, 8, -1},
        {"the hour turned: the next one says how many were held", 1, 1, 9, 4},
        {"the new hour's budget", 0, 7, 16, -1},
        {"past it, held again", 0, 2, 16, -1},
        {"a day later", 24 * kHour, 1, 17, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.advance != 0) h.advance(c.advance);
        for (int i = 0; i < c.failures; ++i) refusedBegin();
        diags = stageFive();
        ASSERT_EQ(diags.size(), c.sent);
        const Json& last = diags.back();
        if (c.lastDropped < 0) {
            EXPECT_TRUE(jsonMember(&last, "dropped").isNull()) << serializeJson(&last);
            continue;
        }
        EXPECT_EQ(number(last, "dropped"), c.lastDropped) << serializeJson(&last);
        // The service writes the count into the event it records.
        std::vector<std::pair<const char*, std::uint64_t>> written;
        ASSERT_TRUE(recordClipboardDiagnostic(last, "sess-1", [&](const auto& values) { written = values; }));
        ASSERT_FALSE(written.empty());
        EXPECT_STREQ(written.back().first, "dropped");
        EXPECT_EQ(static_cast<double>(written.back().second), c.lastDropped);
    }
}

TEST(ClipboardWorkerLife, DesktopLostAndShutdown) {
    ScopedLinuxRoot root;
    std::atomic<int> sends{0};
    ClipboardWorker worker("s", [&](const std::string&) { ++sends; }, [] { return false; }, u"",
                           defaultClipboardWorkerAccess());
    for (int i = 0; i < 5000 && !worker.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(worker.stopped());
    EXPECT_EQ(worker.window(), 0u);
    try {
        worker.send("{}");
        FAIL() << "sent";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Clipboard worker stopped");
    }
    // A second worker in the same process finds the class registered and works.
    WorkerHarness h;
    EXPECT_NE(h.worker().window(), 0u);
}

}  // namespace
}  // namespace host
