// The clipboard channel end to end on the simulated machine: the worker reads the simulated
// clipboard and sends through the clipboard relay to the test broker's clipboard client
// (tools/test_broker_clipboard.py), which checks every chunk and digest as a client would; and
// the relay's own edges against that client (headers, reconnection, bounds, binary frames).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "foundation/platform/build_dirs_testing.h"
#include "transport/linux/loopback_broker_testing.h"
#include "clipboard/model/formats/cf_html.h"
#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/formats/images.h"
#include "clipboard/model/formats/images_testing.h"
#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/system/data_object.h"
#include "clipboard/model/system/ole_clipboard.h"
#include "clipboard/model/files/receipts.h"
#include "clipboard/model/files/transfer_storage.h"
#include "clipboard/model/system/linux/simulated_windows.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_relay.h"
#include "clipboard/redirect/linux/worker_harness_testing.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

namespace cb = host::clipboard;
using namespace std::chrono_literals;
using testing::copyToClipboard;
using testing::unicodeTextBlock;

constexpr char kToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
constexpr char kSession[] = "sess-e2e";

std::string tool(const char* name) { return std::string(ZORVANE_SOURCE_DIR) + "/tools/" + name; }
std::string digest(const std::string& bytes) {
    return clipboardSha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
std::string type(const Json& m) { return jsonString(&jsonMember(&m, "type")); }
std::string event(const Json& m) { return jsonString(&jsonMember(&m, "event")); }
double number(const Json& m, const char* key) { return jsonNumber(&jsonMember(&m, key), -1); }

// A worker wired to a relay the way the service bridge and the session worker wire them.
struct Channel {
    explicit Channel(const std::string& script)
        : log(std::filesystem::temp_directory_path() / ("zorvane-clipboard-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(counter++) + ".jsonl")),
          broker("test_broker.py", {"--plain", "--health", "http-profile", "--clipboard-log", log.string(),
                                    "--clipboard-script", script, "--clipboard-stdin", "--lifetime", "180"}) {
        ClipboardRelayPlatform platform = nativeClipboardRelayPlatform();
        platform.credentials = [this] {
            Credentials c;
            c.origin = toWide(broker.origin());
            c.httpConsentOrigin = c.origin;
            c.token = kToken;
            return c;
        };
        platform.events = nullptr;
        platform.channel.openSession = [this, open = platform.channel.openSession](
                                           std::u16string_view agent, const ChannelTimeouts& timeouts, std::uint32_t& error) {
            {
                std::lock_guard lock(mutex);
                attempts.push_back(std::chrono::steady_clock::now());
            }
            return open(agent, timeouts, error);
        };
        relay = std::make_unique<ClipboardRelay>(platform);
        harness = std::make_unique<testing::WorkerHarness>(kSession, [this](const std::string& text) {
            const Json message = parseControlJson(text);
            if (type(message) == "clip.packet")
                relay->queueForClient(positiveSafeInteger(number(message, "generation")),
                                      serializeJson(&jsonMember(&message, "payload")));
            if (type(message) == "clip.diag" && !jsonBool(&jsonMember(&message, "ok"), true)) {
                std::lock_guard lock(mutex);
                ++failureDiags[static_cast<int>(number(message, "stage"))];
            }
        });
    }
    ~Channel() {
        relay->stop();
        harness.reset();
        if (!::getenv("KEEP_LOG")) std::filesystem::remove(log);
    }
    void start() {
        relay->start(kSession, "ws://127.0.0.1:" + std::to_string(broker.port()) + "/api/v1/hosts/sessions/" + kSession + "/clipboard",
                     [this](const std::string& text) {
                         {
                             std::lock_guard lock(mutex);
                             fromBroker.emplace_back(relay->generation(), text);
                             if (text == kClipboardChannelClosed) closes.push_back(std::chrono::steady_clock::now());
                         }
                         harness->worker().handleMessage(parseControlJson(text), relay->generation());
                     });
    }
    std::vector<Json> events() { return broker.events(log); }
    // The channel-closed messages the worker side received, by generation.
    std::vector<std::uint64_t> closedGenerations() {
        std::lock_guard lock(mutex);
        std::vector<std::uint64_t> out;
        for (const auto& [g, text] : fromBroker)
            if (text == kClipboardChannelClosed) out.push_back(g);
        return out;
    }
    bool waitClosed(std::size_t count) {
        for (int i = 0; i < 1000 && closedGenerations().size() < count; ++i) std::this_thread::sleep_for(20ms);
        return closedGenerations().size() >= count;
    }
    // The first logged event the predicate accepts (waiting at most 60 s).
    Json waitEvent(const std::function<bool(const Json&)>& accept) {
        for (int i = 0; i < 1200; ++i) {
            for (const Json& e : events())
                if (accept(e)) return e;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no such event";
        return Json();
    }
    Json waitRequest(const std::string& name, const std::string& requestId) {
        return waitEvent([&](const Json& e) {
            return event(e) == name && jsonString(&jsonMember(&e, "requestId")) == requestId;
        });
    }

    static inline int counter = 0;
    std::filesystem::path log;
    testing::LoopbackBroker broker;
    std::unique_ptr<ClipboardRelay> relay;
    std::unique_ptr<testing::WorkerHarness> harness;
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::string>> fromBroker;
    // When the relay began each run (its session opened) and when it reported each run's end.
    std::vector<std::chrono::steady_clock::time_point> attempts;
    std::vector<std::chrono::steady_clock::time_point> closes;
    std::map<int, int> failureDiags;  // the worker's failed diagnostics, by stage
};

const char* kPasteReady =
    R"({"ready":{"clipboardSync":false,"limits":{"scaleProfile":1,"limitsProfile":2,"formatsProfile":2,"pullProfile":1,)"
    R"("maxOffers":2,"chunkBytes":46080,"windowUnits":32,"windowBytes":1048576,"maxFiles":200000,)"
    R"("maxFileBytes":9007199254740991,"maxTotalBytes":9007199254740991,"maxTextBytes":67108864,"maxTextUnits":67108864,)"
    R"("maxEntries":200000,"maxDepth":512,"maxPathChars":1024,"maxRichBytes":67108864,"onPasteProfile":1,)"
    R"("pushTextBytes":1048576,"pushImageBytes":8388608}}})";

void expectItems(const Json& transfer, const std::vector<std::string>& digests, std::size_t largestChunk) {
    EXPECT_TRUE(jsonMember(&transfer, "failure").isNull()) << serializeJson(&transfer);
    const Json& items = jsonMember(&transfer, "items");
    ASSERT_TRUE(items.isArray()) << serializeJson(&transfer);
    ASSERT_EQ(std::get<JsonArray>(items).size(), digests.size()) << serializeJson(&transfer);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        const Json& item = std::get<JsonArray>(items)[i];
        EXPECT_EQ(jsonString(&jsonMember(&item, "sha256")), digests[i]) << i;
        EXPECT_TRUE(jsonBool(&jsonMember(&item, "match"), false)) << i;
        EXPECT_LE(number(item, "largestChunk"), largestChunk);
    }
}

TEST(ClipboardE2e, ContentIsSentAndOffered) {
    Channel c(kPasteReady);
    ASSERT_NE(c.broker.port(), 0);
    c.start();
    for (int i = 0; i < 10000 && !c.harness->worker().ready(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.harness->worker().ready());
    const Json handshake = c.waitEvent([](const Json& e) { return event(e) == "handshake"; });
    EXPECT_EQ(serializeJson(&jsonMember(&handshake, "headers")),
              R"([["X-Zorvane-Clipboard-Limits","2"],["X-Zorvane-Clipboard-Formats","2"],["X-Zorvane-Clipboard-Pull","1"],)"
              R"(["X-Zorvane-Clipboard-Scale","1"],["X-Zorvane-Clipboard-OnPaste","1"],["X-Zorvane-Clipboard-Settled","1"],)"
              R"(["X-Zorvane-Clipboard-Intent","1"],["X-Zorvane-Clipboard-PullQueue","1"]])");
    EXPECT_EQ(jsonString(&jsonMember(&handshake, "path")), "/api/v1/hosts/sessions/sess-e2e/clipboard");

    // Plain text: windowed, 46080-byte chunks.
    std::u16string text;
    for (int i = 0; i < 100000; ++i) text += static_cast<char16_t>(u'a' + i % 26);
    text += u"\u00e9\u4e2d";
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(text)}});
    c.broker.command(R"({"read":{"requestId":"read-text"}})");
    Json t = c.waitRequest("transfer", "read-text");
    EXPECT_EQ(jsonString(&jsonMember(&t, "format")), "text");
    expectItems(t, {digest(toUtf8(text))}, kRichChunkBytes);

    // Rich text: the text and its rebuilt, sanitised HTML.
    const std::string fragment = "<b onclick=\"x\">bold</b><script>alert(1)</script>";
    const std::string html = "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:" +
                             std::string(10 - std::to_string(169 + fragment.size()).size(), '0') +
                             std::to_string(169 + fragment.size()) + "\r\nStartFragment:0000000137\r\nEndFragment:" +
                             std::string(10 - std::to_string(137 + fragment.size()).size(), '0') +
                             std::to_string(137 + fragment.size()) + "\r\n<html><body><!--StartFragment-->" + fragment +
                             "<!--EndFragment--></body></html>";
    const std::vector<std::uint8_t> rebuilt = cb::buildCfHtml(html);
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(u"bold")},
                     {testing::registeredFormat(u"HTML Format"), std::vector<std::uint8_t>(html.begin(), html.end())}});
    c.broker.command(R"({"read":{"requestId":"read-rich"}})");
    t = c.waitRequest("transfer", "read-rich");
    EXPECT_EQ(jsonString(&jsonMember(&t, "format")), "richtext");
    expectItems(t, {digest("bold"), digest(std::string(rebuilt.begin(), rebuilt.end()))}, kRichChunkBytes);
    EXPECT_EQ(std::string(rebuilt.begin(), rebuilt.end()).find("script"), std::string::npos);

    // A PNG image travels as the clipboard's own PNG bytes.
    const auto dib = cb::testing::buildDibBlock(cb::testing::dibCases()[9].dib);
    const cb::PngImage png = cb::dibToPng(dib.data(), dib.size());
    copyToClipboard({{testing::registeredFormat(u"PNG"), png.png}});
    c.broker.command(R"({"read":{"requestId":"read-png"}})");
    t = c.waitRequest("transfer", "read-png");
    EXPECT_EQ(jsonString(&jsonMember(&t, "format")), "image");
    expectItems(t, {digest(std::string(png.png.begin(), png.png.end()))}, kRichChunkBytes);

    // Large text is offered and pulled.
    const std::string big(1200000, 'L');
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(toWide(big))}});
    c.broker.command(R"({"read":{"requestId":"read-big"}})");
    const Json offer = c.waitRequest("offer", "read-big");
    EXPECT_EQ(jsonString(&jsonMember(&offer, "format")), "text");
    c.broker.command(R"({"pullAll":{"offerId":"read-big","first":1}})");
    const Json pulled = c.waitEvent([](const Json& e) {
        return event(e) == "pulledAll" && jsonString(&jsonMember(&e, "offerId")) == "read-big";
    });
    EXPECT_EQ(number(pulled, "count"), 1);
    EXPECT_EQ(number(pulled, "matched"), 1);
    const Json bigItem = c.waitEvent([](const Json& e) {
        return event(e) == "pulledItem" && jsonString(&jsonMember(&e, "offerId")) == "read-big";
    });
    EXPECT_EQ(jsonString(&jsonMember(&bigItem, "sha256")), digest(big));

    // A folder tree of 450 entries is offered with its entries in three batches, and pulled.
    const std::filesystem::path tree = std::filesystem::temp_directory_path() / ("zorvane-tree-" + std::to_string(::getpid()));
    std::filesystem::remove_all(tree);
    std::map<std::string, std::string> contents;  // channel path -> bytes
    auto write = [&](const std::filesystem::path& path, const std::string& channelPath, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        contents[channelPath] = bytes;
    };
    std::filesystem::create_directories(tree / "top");
    for (int f = 0; f < 8; ++f)
        write(tree / "top" / ("f" + std::to_string(f) + ".txt"), "top/f" + std::to_string(f) + ".txt", std::string(f * 7, 'x'));
    for (int d = 0; d < 9; ++d) {
        const std::string dir = "d" + std::to_string(d);
        std::filesystem::create_directories(tree / "top" / dir);
        for (int f = 0; f < 48; ++f) {
            std::string bytes = dir + "/" + std::to_string(f);
            if (d == 0 && f == 0) bytes = std::string(200000, 'B');  // crosses several chunks
            // Appended, not "g" + text: GCC 12 at -O3 takes that for an overlapping copy.
            write(tree / "top" / dir / std::string("g").append(std::to_string(f)), "top/" + dir + "/g" + std::to_string(f), bytes);
        }
    }
    const std::u16string top = (tree / "top").u16string();
    std::vector<std::uint8_t> drop = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    const std::vector<std::uint8_t> name = unicodeTextBlock(top);
    drop.insert(drop.end(), name.begin(), name.end());
    drop.push_back(0);
    drop.push_back(0);
    copyToClipboard({{cb::kCfHdrop, drop}});
    c.broker.command(R"({"read":{"requestId":"read-tree"}})");
    const Json treeOffer = c.waitRequest("offer", "read-tree");
    EXPECT_EQ(jsonString(&jsonMember(&treeOffer, "format")), "tree");
    EXPECT_EQ(number(treeOffer, "entries"), 450);
    EXPECT_EQ(serializeJson(&jsonMember(&treeOffer, "entryStarts")), "[0,200,400]");
    EXPECT_EQ(number(jsonMember(&treeOffer, "announced"), "files"), 440);
    c.broker.command(R"({"pullAll":{"offerId":"read-tree","first":10}})");
    const Json treePulled = c.waitEvent([](const Json& e) {
        return event(e) == "pulledAll" && jsonString(&jsonMember(&e, "offerId")) == "read-tree";
    });
    EXPECT_EQ(number(treePulled, "count"), 440);
    std::size_t matched = 0;
    for (const Json& f : c.events()) {
        if (event(f) != "pulledItem" || jsonString(&jsonMember(&f, "offerId")) != "read-tree") continue;
        const std::string path = jsonString(&jsonMember(&f, "path"));
        ASSERT_TRUE(contents.contains(path)) << path;
        EXPECT_EQ(jsonString(&jsonMember(&f, "sha256")), digest(contents[path])) << path;
        EXPECT_LE(number(f, "largestChunk"), kRichChunkBytes);
        matched += jsonBool(&jsonMember(&f, "match"), false);
    }
    EXPECT_EQ(matched, 440u);
    std::filesystem::remove_all(tree);

    // A pull that arrives while the client's push is the active transfer is answered
    // "clipboard_busy"; the push goes on and is applied.
    const std::size_t before = c.harness->count();
    c.broker.command(R"({"push":{"requestId":"push-during","format":"text","text":"pushed",)"
                     R"("pullBeforeCommit":{"offerId":"read-big","requestId":"pullc-900"}}})");
    const Json busy = c.waitRequest("pulled", "pullc-900");
    EXPECT_EQ(jsonString(&jsonMember(&busy, "failure")), "clipboard_busy") << serializeJson(&busy);
    const Json pushed = c.waitRequest("pushed", "push-during");
    EXPECT_EQ(jsonString(&jsonMember(&pushed, "answer")), "clipboard.applied") << serializeJson(&pushed);
    EXPECT_GE(c.harness->waitFor(
                  [](const Json& d) {
                      return type(d) == "clip.diag" && number(d, "stage") == 9 && number(d, "error") == 2 &&
                             number(d, "format") == 6 && number(d, "items") == 0;
                  },
                  before),
              0);
}

TEST(ClipboardE2e, LockStepWithoutTheRichFormats) {
    Channel c(R"({"ready":{"limits":{}}})");
    ASSERT_NE(c.broker.port(), 0);
    c.start();
    for (int i = 0; i < 10000 && !c.harness->worker().ready(); ++i) std::this_thread::sleep_for(1ms);
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(std::u16string(20000, u'\u00e9'))}});
    c.broker.command(R"({"read":{"requestId":"ls-1"},"mode":"lockstep"})");
    const Json t = c.waitRequest("transfer", "ls-1");
    expectItems(t, {digest(toUtf8(std::u16string(20000, u'\u00e9')))}, kPlainChunkBytes);
    const Json& item = std::get<JsonArray>(jsonMember(&t, "items"))[0];
    EXPECT_EQ(number(item, "chunks"), 2) << "40000 bytes: 32768 and the rest";
    EXPECT_EQ(number(item, "largestChunk"), 32768);
}

TEST(ClipboardE2e, ANormalCloseReconnectsAfterOneTwoAndFourSeconds) {
    Channel c(R"({"onOpen":[{"close":1000}]})");
    ASSERT_NE(c.broker.port(), 0);
    c.start();
    // The relay gives up after the fourth run: four channel-closed messages, generations 1 to 4.
    ASSERT_TRUE(c.waitClosed(4));
    EXPECT_EQ(c.closedGenerations(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    std::lock_guard lock(c.mutex);
    ASSERT_EQ(c.attempts.size(), 4u);
    ASSERT_EQ(c.closes.size(), 4u);
    // Each pause runs from the end of one run to the start of the next: never shorter than its
    // step, and nearer to it than to the steps beside it (half a step, whatever the load).
    for (std::size_t i = 1; i < 4; ++i) {
        const double pause = std::chrono::duration<double>(c.attempts[i] - c.closes[i - 1]).count();
        const double wanted = 1 << (i - 1);
        EXPECT_GE(pause, wanted) << i;
        EXPECT_LT(pause, wanted * 1.5) << i;
    }
    for (const Json& e : c.events()) {
        if (event(e) == "open") {
            EXPECT_LE(number(e, "run"), 4) << "a fifth run";
        }
    }
}

TEST(ClipboardE2e, RefusedUpgradesAndOversizedOrBinaryMessages) {
    struct Case {
        const char* name;
        std::string script;
        int runs;
        std::string failure;
    };
    const Case cases[] = {
        {"503 is retried", R"({"status":[503,401]})", 2, "Clipboard relay unavailable"},
        {"401 is not", R"({"status":[401]})", 1, "Clipboard relay unavailable"},
        // A frame that cannot be skipped ends its connection; the relay reconnects, and the
        // second connection's upgrade is refused for good.
        {"a binary frame ends the connection", R"({"status":[101,401],"ready":{"skip":true},"onOpen":[{"binary":"{}"}]})",
         2, "Clipboard relay unavailable"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Channel c(k.script);
        ASSERT_NE(c.broker.port(), 0);
        c.start();
        ASSERT_TRUE(c.waitClosed(static_cast<std::size_t>(k.runs)));
        c.relay->stop();
        int runs = 0;
        for (const Json& e : c.events()) runs += event(e) == "handshake";
        EXPECT_EQ(runs, k.runs);
        EXPECT_EQ(c.relay->lastFailure().rfind(k.failure, 0), 0u) << c.relay->lastFailure();
    }
}

// A message that is no JSON, not of the clipboard or past the relay's 65000 bytes ends only
// itself: the relay drops it, the worker never sees it, and the channel carries the next
// transfer.
TEST(ClipboardE2e, AMessageThatIsNoJsonOrNotOfTheClipboardEndsOnlyItself) {
    Channel c(R"({"onOpen":[{"send":"{"},{"send":"{\"type\":\"clip.packet\"}"},{"send":"{\"x\":1}"},)"
              R"({"send":"{\"type\":\"clipboard.read\",\"requestId\":\"r\",\"x\":\"\\ud83d\"}"},)"
              R"({"sendPadded":65000},{"sendPadded":65001},{"sendPadded":70000}]})");
    ASSERT_NE(c.broker.port(), 0);
    c.start();
    for (int i = 0; i < 10000 && !c.harness->worker().ready(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.harness->worker().ready());
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(u"after the odd ones")}});
    c.broker.command(R"({"read":{"requestId":"after-1"},"mode":"lockstep"})");
    const Json t = c.waitRequest("transfer", "after-1");
    expectItems(t, {digest("after the odd ones")}, kPlainChunkBytes);
    EXPECT_EQ(c.relay->droppedMessages(), 6u);
    EXPECT_TRUE(c.closedGenerations().empty()) << "the channel never closed";
    std::lock_guard lock(c.mutex);
    std::size_t largest = 0;
    for (const auto& [generation, text] : c.fromBroker) {
        EXPECT_EQ(generation, 1u);
        EXPECT_EQ(type(parseControlJson(text)).rfind("clipboard.", 0), 0u) << text;
        largest = std::max(largest, text.size());
    }
    EXPECT_EQ(largest, 65000u) << "the text at the bound reached the worker";
}

// ---- The client's content on this machine ----

std::string base64Of(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

// What a pasting program does: takes the clipboard's data object and asks it for a format.
std::optional<std::vector<std::uint8_t>> pasteFormat(std::uint32_t format) {
    cb::PullDataObject* object = cb::simulatedOleClipboardObject();
    if (object == nullptr) return std::nullopt;
    cb::FormatEtc f{format, cb::kAspectContent, -1, cb::kTymedHGlobal};
    cb::Medium medium;
    const cb::HResult hr = object->getData(&f, &medium);
    object->release();
    if (hr != cb::kSOk) return std::nullopt;
    return cb::mediumBytes(medium);
}

// Reads FileContents of every file item like Explorer's paste: the descriptor, then one stream
// each, read in 64 KiB pieces. Path -> SHA-256 of what was read.
std::map<std::string, std::string> pasteFiles() {
    std::map<std::string, std::string> out;
    cb::PullDataObject* object = cb::simulatedOleClipboardObject();
    if (object == nullptr) return out;
    const cb::VirtualTree& tree = object->tree();
    for (std::size_t i = 0; i < tree.items.size(); ++i) {
        if (tree.items[i].kind != "file") continue;
        cb::FormatEtc f{cb::shellFormats().fileContents, cb::kAspectContent, static_cast<std::int32_t>(i), cb::kTymedIStream};
        cb::Medium medium;
        if (object->getData(&f, &medium) != cb::kSOk) continue;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            std::uint32_t read = 0;
            const cb::HResult hr = medium.stream->read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &read);
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + read);
            if (hr != cb::kSOk || read == 0) break;
        }
        medium.stream->release();
        std::u16string path = tree.items[i].path;
        for (char16_t& ch : path)
            if (ch == u'\\') ch = u'/';
        out[toUtf8(path)] = clipboardSha256Hex(bytes);
    }
    object->release();
    return out;
}

std::vector<std::uint8_t> utf16Block(const std::string& utf8) {
    std::vector<std::uint8_t> out;
    for (char16_t ch : toWide(utf8)) {
        out.push_back(static_cast<std::uint8_t>(ch));
        out.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::string answerOf(const Json& e) { return jsonString(&jsonMember(&e, "answer")); }

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ClipboardE2e, ClientContentIsOfferedPastedAndPushed) {
    Channel c(kPasteReady);
    ASSERT_NE(c.broker.port(), 0);
    c.start();
    for (int i = 0; i < 10000 && !c.harness->worker().ready(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.harness->worker().ready());
    const auto folder = std::filesystem::temp_directory_path() / ("zorvane-client-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);

    // Text: offered, pulled only when pasted; the paste waits, and 1500 ms after it stopped
    // waiting the client hears so.
    const std::string text = "Hello from the client \xc3\xa9";
    c.broker.command(R"({"offer":{"requestId":"offer-text","format":"text","text":")" + text + R"("}})");
    EXPECT_EQ(answerOf(c.waitRequest("offered", "offer-text")), "clipboard.applied");
    EXPECT_EQ(pasteFormat(cb::kCfUnicodeText), utf16Block(text));
    auto waiting = [&](bool active) {
        return c.harness->waitFor([&](const Json& m) {
            return type(m) == "clipboard.paste.waiting" && jsonBool(&jsonMember(&m, "active"), !active) == active;
        });
    };
    EXPECT_GE(waiting(true), 0);
    c.harness->advance(1499);
    EXPECT_TRUE(c.harness->noneOfType("clipboard.paste.waiting", static_cast<std::size_t>(waiting(true)) + 1));
    c.harness->advance(1);
    EXPECT_GE(waiting(false), 0);

    // An image: PNG as offered, and the bitmaps decoded from it.
    auto writer = cb::createPngWriter(2, 1, true);
    const std::uint8_t pixels[8] = {0, 0, 255, 255, 255, 0, 0, 128};
    writer->writeRows(pixels, 1, 8);
    const std::vector<std::uint8_t> png = writer->finish();
    c.broker.command(R"({"offer":{"requestId":"offer-image","format":"image","width":2,"height":1,"png":")" +
                     base64Of(png) + R"("}})");
    EXPECT_EQ(answerOf(c.waitRequest("offered", "offer-image")), "clipboard.applied");
    EXPECT_EQ(pasteFormat(testing::registeredFormat(u"PNG")), png);
    const auto dib = pasteFormat(cb::kCfDibV5);
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->size(), 124u + 8);

    // A folder tree: every file pasted through FileContents equals what the client served.
    writeFile(folder / "tree" / "docs" / "a.txt", "alpha");
    writeFile(folder / "tree" / "docs" / "big.bin", std::string(200000, 'B') + "end");
    writeFile(folder / "tree" / "empty.dat", "");
    writeFile(folder / "tree" / "top.txt", "top level");
    c.broker.command(R"({"offer":{"requestId":"offer-tree","format":"tree","root":")" + (folder / "tree").string() + R"("}})");
    EXPECT_EQ(answerOf(c.waitRequest("offered", "offer-tree")), "clipboard.applied");
    const auto pasted = pasteFiles();
    EXPECT_EQ(pasted.size(), 4u);
    for (const auto& [path, pastedSha] : pasted) {
        const auto& sha = pastedSha;  // clang 14 cannot capture a structured binding
        SCOPED_TRACE(path);
        if (path == "empty.dat") {
            EXPECT_EQ(sha, digest(""));  // never requested from the client
            continue;
        }
        const Json served = c.waitEvent([&, expected = sha](const Json& e) {
            return event(e) == "served" && jsonString(&jsonMember(&e, "sha256")) == expected;
        });
        EXPECT_EQ(jsonString(&jsonMember(&served, "offerId")), "offer-tree");
    }
    EXPECT_EQ(pasted.at("docs/big.bin"), digest(std::string(200000, 'B') + "end"));

    // A pushed tree is stored with its receipt under the storage folder, put on the clipboard,
    // and expires 24 hours later.
    c.broker.command(R"({"push":{"requestId":"push-tree","format":"tree","root":")" + (folder / "tree").string() + R"("}})");
    const Json pushed = c.waitRequest("pushed", "push-tree");
    EXPECT_EQ(jsonString(&jsonMember(&pushed, "answer")), "clipboard.applied") << serializeJson(&pushed);
    const std::u16string root = cb::clipboardLocalStorageFolder();
    std::filesystem::path transfer;
    int receipts = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(root))) {
        const std::string name = e.path().filename().string();
        if (cb::isTransferDirectoryName(toWide(name))) transfer = e.path();
        if (cb::isReceiptName(toWide(name))) ++receipts;
    }
    ASSERT_FALSE(transfer.empty());
    EXPECT_GE(receipts, 1);
    EXPECT_EQ(digest(testing::fileText(transfer / "docs" / "big.bin")), digest(std::string(200000, 'B') + "end"));
    cb::TransferFileAccess later = cb::sharedTransferFileAccess();
    const std::uint64_t now = later.systemTime();
    later.systemTime = [now] { return now + 24ULL * 3600 * 1000 * 10000; };
    cb::requireClipboardStorageRoom(root, 0, {}, later);
    EXPECT_FALSE(std::filesystem::exists(transfer));

    // A file list that no receipt can hold is refused at its begin, before any byte is stored.
    std::string files = "[";
    for (int i = 0; i < 129; ++i) {
        writeFile(folder / "many" / std::string("f").append(std::to_string(i)), "x");
        files += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(","file":")" +
                 (folder / "many" / std::string("f").append(std::to_string(i))).string() + R"("})";
    }
    c.broker.command(R"({"push":{"requestId":"push-many","format":"files","files":)" + files + "]}}");
    const Json refused = c.waitRequest("pushed", "push-many");
    EXPECT_EQ(jsonString(&jsonMember(&refused, "answer")), "clipboard.error");
    // "clipboard_file_count_limit", as the scale profile tells it to the client.
    EXPECT_EQ(jsonString(&jsonMember(&refused, "reason")), "clipboard_limits_exceeded");
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(root)))
        EXPECT_FALSE(cb::isTransferDirectoryName(toWide(e.path().filename().string()))) << e.path();

    // Pushed files arrive whole and are put on the clipboard as a file list.
    c.broker.command(R"({"push":{"requestId":"push-files","format":"files","files":[{"name":"one.txt","file":")" +
                     (folder / "tree" / "top.txt").string() + R"("}]}})");
    EXPECT_EQ(answerOf(c.waitRequest("pushed", "push-files")), "clipboard.applied");
    EXPECT_TRUE(cb::sharedClipboardSystem().isFormatAvailable(cb::kCfHdrop));
    std::filesystem::remove_all(folder);
}

// Pushes of any size arrive whole when the client keeps to its send window (32 units, 1 MiB);
// a client that ignores it gets an answer, never silence, and its next push works.
TEST(ClipboardE2e, PushesKeepToTheWindowAndAnOverrunIsAnswered) {
    Channel c(kPasteReady);
    ASSERT_NE(c.broker.port(), 0);
    c.start();
    for (int i = 0; i < 10000 && !c.harness->worker().ready(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.harness->worker().ready());
    const auto folder = std::filesystem::temp_directory_path() / ("zorvane-window-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    auto content = [](std::size_t size, char seed) {
        std::string bytes(size, '\0');
        std::uint32_t x = static_cast<std::uint8_t>(seed) * 2654435761u + 1;
        for (char& b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<char>(x >> 24);
        }
        return bytes;
    };
    struct Case {
        const char* name;
        std::size_t size;
        bool window;
    } cases[] = {
        {"three", 3 << 20, true},
        {"twenty", 20 << 20, true},
        {"flood", 20 << 20, false},
        {"after", 3 << 20, true},
    };
    const std::filesystem::path root(cb::clipboardLocalStorageFolder());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string bytes = content(k.size, k.name[0]);
        writeFile(folder / k.name, bytes);
        c.broker.command(R"({"push":{"requestId":"push-)" + std::string(k.name) + R"(","format":"files","window":)" +
                         (k.window ? "true" : "false") + R"(,"files":[{"name":")" + k.name + R"(.bin","file":")" +
                         (folder / k.name).string() + R"("}]}})");
        const Json pushed = c.waitRequest("pushed", std::string("push-") + k.name);
        if (!k.window) {
            // Whether the flood overran the worker's queue depends on the race; either way it is answered.
            const std::string answer = answerOf(pushed);
            EXPECT_TRUE(answer == "clipboard.applied" ||
                        (answer == "clipboard.error" && jsonString(&jsonMember(&pushed, "reason")) == "clipboard_write_failed"))
                << serializeJson(&pushed);
            continue;
        }
        EXPECT_EQ(answerOf(pushed), "clipboard.applied") << serializeJson(&pushed);
        EXPECT_TRUE(jsonMember(&pushed, "failure").isNull()) << serializeJson(&pushed);
        EXPECT_LE(number(pushed, "largestOutstanding"), 32);
        std::filesystem::path stored;
        for (const auto& e : std::filesystem::directory_iterator(root))
            if (std::filesystem::exists(e.path() / (std::string(k.name) + ".bin"))) stored = e.path() / (std::string(k.name) + ".bin");
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(digest(testing::fileText(stored)), digest(bytes));
    }
    std::filesystem::remove_all(folder);
}

// ---- The client's pushes, as the peer's own scripted steps send them ----

// A browser's copy of part of a page: the page as CF_HTML, its fragment between the usual markers.
std::string cfHtmlOf(const std::string& page) {
    const std::string open = "<!--StartFragment-->", close = "<!--EndFragment-->";
    auto ten = [](std::size_t v) {
        const std::string digits = std::to_string(v);
        return std::string(10 - digits.size(), '0') + digits;
    };
    const std::size_t header = std::string("Version:0.9\r\nStartHTML:0000000000\r\nEndHTML:0000000000\r\n"
                                           "StartFragment:0000000000\r\nEndFragment:0000000000\r\n")
                                   .size();
    return "Version:0.9\r\nStartHTML:" + ten(header) + "\r\nEndHTML:" + ten(header + page.size()) +
           "\r\nStartFragment:" + ten(header + page.find(open) + open.size()) +
           "\r\nEndFragment:" + ten(header + page.find(close)) + "\r\n" + page;
}

const char* const kReportPage =
    "<!DOCTYPE html>\n<html lang=\"ko\"><head><meta charset=\"utf-8\"><title>\xec\xa3\xbc\xea\xb0\x84 \xeb\xb3\xb4\xea\xb3\xa0</title>\n"
    "<style>body{font-family:sans-serif}.warn{color:red}</style>\n<script>window.track=function(){}</script></head>\n"
    "<body onload=\"track()\">\n<!--StartFragment--><h1 id=\"top\" onclick=\"steal()\">Weekly report "
    "\xc2\xb7 \xec\xa3\xbc\xea\xb0\x84 \xeb\xb3\xb4\xea\xb3\xa0</h1>\n"
    "<p class=\"lead\">Sales rose <b>12&nbsp;%</b> &mdash; see <a href=\"https://example.com/q3?x=1&amp;y=2\" "
    "onmouseover=\"x()\">the Q3 sheet</a> or <a href=\"javascript:alert(1)\">this</a>.</p>\n"
    "<table border=\"1\"><thead><tr><th>Region</th><th>Total</th></tr></thead><tbody>"
    "<tr><td>\xec\x84\x9c\xec\x9a\xb8</td><td style=\"color:#336699\">1,204</td></tr>"
    "<tr><td>Busan</td><td style=\"background:url(javascript:x)\">873</td></tr></tbody></table>\n"
    "<img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"chart\" onerror=\"x()\">"
    "<iframe src=\"https://ads.example/\"></iframe><svg><script>alert(2)</script></svg>\n"
    "<ul><li>One</li><li>Two \xf0\x9f\x98\x80</li></ul><script>document.cookie</script>\n"
    "<!--EndFragment-->\n</body></html>\n";

// A PNG made by Pillow, the outside encoder: RGBA with a gradient, transparency and noise.
std::vector<std::uint8_t> pillowPng(const std::filesystem::path& file) {
    const ProgramRun run = runProgram(
        "/usr/bin/python3",
        {"-c",
         "import random, sys\nfrom PIL import Image\nrandom.seed(5)\nimage = Image.new('RGBA', (37, 23))\n"
         "image.putdata([(x * 7 % 256, y * 11 % 256, random.randrange(256), 255 if x < 30 else x * 8)\n"
         "               for y in range(23) for x in range(37)])\nimage.save(sys.argv[1])\n",
         file.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string bytes = testing::fileText(file);
    return {bytes.begin(), bytes.end()};
}

// What the simulated clipboard holds in a format (without any terminating zero of a text).
std::vector<std::uint8_t> clipboardBytes(std::uint32_t format) {
    std::vector<std::uint8_t> bytes;
    if (!cb::sharedClipboardSystem().readData(format, bytes)) bytes.clear();
    return bytes;
}

// The document on the clipboard read as a browser reads CF_HTML: html5lib on its fragment after
// the sanitiser (tools/html_sanitizer_check.py --cf-html).
Json checkedCfHtml(const std::vector<std::uint8_t>& document) {
    std::string text(document.begin(), document.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    JsonArray list;
    list.emplace_back(text);
    const Json input(std::move(list));
    const ProgramRun run = runProgram("/usr/bin/python3", {tool("html_sanitizer_check.py"), "--cf-html"},
                                      serializeJson(&input));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.exitCode == 0 ? parseControlJson(run.out) : Json();
}

std::string pushStep(const std::string& id, const std::string& members) {
    return R"({"push":{"requestId":")" + id + R"(",)" + members + "}}";
}
std::string textPush(const std::string& id, const std::string& text) {
    return pushStep(id, R"("format":"text","text":)" + jsonQuote(text));
}
std::string richPush(const std::string& id, const std::string& text, const std::string& html) {
    return pushStep(id, R"("format":"richtext","items":[{"kind":"text","text":)" + jsonQuote(text) +
                            R"(},{"kind":"html","text":)" + jsonQuote(html) + "}]");
}
std::string imagePush(const std::string& id, const std::vector<std::uint8_t>& png) {
    return pushStep(id, R"("format":"image","width":37,"height":23,"png":")" + base64Of(png) + "\"");
}

// Pushes scripted to run when the channel opens go one after the other, each answered: the
// peer reads the host's acknowledgements while it sends, and begins a push only once the one
// before it was answered. Then each kind of content, pushed by hand, lands on the clipboard as
// the client sent it: text, rich text whose html item is CF_HTML (bare HTML is refused), and a
// PNG byte for byte.
TEST(ClipboardE2e, ClientPushesLandOnTheClipboard) {
    const auto scratch = std::filesystem::temp_directory_path() / ("zorvane-pushes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const std::vector<std::uint8_t> png = pillowPng(scratch / "pillow.png");
    ASSERT_FALSE(png.empty());
    const std::string text = "Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\xad \xf0\x9f\x98\x80";  // Grüße 中 😀
    const std::u16string text16 = u"Gr\u00fc\u00dfe \u4e2d \U0001F600";
    const std::string cfHtml = cfHtmlOf(kReportPage);
    const std::string script = std::string(kPasteReady).substr(0, std::string(kPasteReady).size() - 1) +
                               R"(,"onOpen":[)" + textPush("on-text", text) + "," +
                               richPush("on-bare", "bold", "<b>bold</b>") + "," +
                               richPush("on-rich", "Weekly report", cfHtml) + "," + imagePush("on-png", png) + "]}";
    Channel c(script);
    ASSERT_NE(c.broker.port(), 0);
    c.start();
    struct Expected {
        const char* id;
        const char* answer;
        const char* reason;
    } const expected[] = {
        {"on-text", "clipboard.applied", nullptr},
        // "clipboard_html_invalid", as the client is told any failed write.
        {"on-bare", "clipboard.error", "clipboard_write_failed"},
        {"on-rich", "clipboard.applied", nullptr},
        {"on-png", "clipboard.applied", nullptr},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        const Json pushed = c.waitRequest("pushed", e.id);
        EXPECT_EQ(answerOf(pushed), e.answer) << serializeJson(&pushed);
        if (e.reason) {
            EXPECT_EQ(jsonString(&jsonMember(&pushed, "reason")), e.reason);
        }
        EXPECT_TRUE(jsonMember(&pushed, "failure").isNull()) << serializeJson(&pushed);
    }
    // The last of them, the image, is what the clipboard holds: the client's PNG unchanged, which
    // Pillow reads at its size.
    const std::vector<std::uint8_t> pasted = clipboardBytes(testing::registeredFormat(u"PNG"));
    EXPECT_EQ(pasted, png);
    writeFile(scratch / "pasted.png", std::string(pasted.begin(), pasted.end()));
    const ProgramRun pixels = runProgram(
        "/usr/bin/python3", {"-c",
                             "import sys\nfrom PIL import Image\nwith Image.open(sys.argv[1]) as image:\n"
                             "    image.load()\n    print(image.format, image.mode, *image.size)\n",
                             (scratch / "pasted.png").string()});
    EXPECT_EQ(pixels.out, "PNG RGBA 37 23\n") << pixels.err;

    // Rich text by hand: the text, and the page's fragment as the sanitiser left it, which
    // html5lib finds free of active content with its words kept.
    c.broker.command(richPush("rich", "Weekly report", cfHtml));
    EXPECT_EQ(answerOf(c.waitRequest("pushed", "rich")), "clipboard.applied");
    EXPECT_EQ(clipboardBytes(cb::kCfUnicodeText), utf16Block("Weekly report"));
    const Json checked = checkedCfHtml(clipboardBytes(testing::registeredFormat(u"HTML Format")));
    EXPECT_EQ(serializeJson(&jsonMember(&checked, "violations")), "[]") << serializeJson(&checked);
    const std::string words = jsonString(&std::get<JsonArray>(jsonMember(&checked, "texts"))[0]);
    for (const char* kept : {"Weekly report \xc2\xb7 \xec\xa3\xbc\xea\xb0\x84 \xeb\xb3\xb4\xea\xb3\xa0", "Sales rose 12",
                             "the Q3 sheet", "Region", "\xec\x84\x9c\xec\x9a\xb8", "1,204", "873", "Two \xf0\x9f\x98\x80"})
        EXPECT_NE(words.find(kept), std::string::npos) << kept << " in " << words;
    for (const char* dropped : {"alert", "cookie"})
        EXPECT_EQ(words.find(dropped), std::string::npos) << dropped << " in " << words;

    // Text by hand: UTF-16 on the clipboard, a character beyond the BMP as its surrogate pair.
    c.broker.command(textPush("text", text));
    EXPECT_EQ(answerOf(c.waitRequest("pushed", "text")), "clipboard.applied");
    std::vector<std::uint8_t> units;
    for (char16_t u : text16) {
        units.push_back(static_cast<std::uint8_t>(u));
        units.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    units.insert(units.end(), {0, 0});
    EXPECT_EQ(clipboardBytes(cb::kCfUnicodeText), units);
    std::filesystem::remove_all(scratch);
}

// A file name that is no Unicode (an unpaired surrogate, which Windows names can hold and a
// browser writes so, or a Latin-1 name read with surrogate escapes) refuses the push that names
// it, beside a valid name, with the reason of any failed write and the exact cause in the
// diagnostics; the connection stays, and the next push is applied.
TEST(ClipboardE2e, AFileNameThatIsNoUnicodeRefusesItsPushAndKeepsTheChannel) {
    Channel c(kPasteReady);
    ASSERT_NE(c.broker.port(), 0);
    c.start();
    for (int i = 0; i < 10000 && !c.harness->worker().ready(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.harness->worker().ready());
    const auto folder = std::filesystem::temp_directory_path() / ("zorvane-odd-names-" + std::to_string(::getpid()));
    writeFile(folder / "one.txt", "one");
    writeFile(folder / "two.txt", "two");
    const std::string one = (folder / "one.txt").string();
    const std::string two = (folder / "two.txt").string();
    const std::uint64_t generation = c.relay->generation();
    int pushes = 0;
    for (const char* odd : {R"(\ud800.txt)", R"(caf\udce9.txt)"}) {
        SCOPED_TRACE(odd);
        const std::size_t before = c.harness->count();
        const std::string id = "push-odd-" + std::to_string(++pushes);
        c.broker.command(R"({"push":{"requestId":")" + id + R"(","format":"files","files":[{"name":"one.txt","file":")" +
                         one + R"("},{"name":")" + odd + R"(","file":")" + two + R"("}]}})");
        const Json refused = c.waitRequest("pushed", id);
        EXPECT_EQ(jsonString(&jsonMember(&refused, "answer")), "clipboard.error") << serializeJson(&refused);
        EXPECT_EQ(jsonString(&jsonMember(&refused, "reason")), "clipboard_write_failed");
        EXPECT_GE(c.harness->waitFor(
                      [](const Json& d) {
                          return type(d) == "clip.diag" && number(d, "stage") == 5 &&
                                 number(d, "cause") == clipboardCauseCode("clipboard_invalid_unicode");
                      },
                      before),
                  0)
            << [&] {
                   std::string said;
                   const std::vector<Json> sent = c.harness->sent();
                   for (std::size_t i = before; i < sent.size(); ++i) said += serializeJson(&sent[i]) + "\n";
                   return said;
               }();
    }
    c.broker.command(R"({"push":{"requestId":"push-after","format":"files","files":[{"name":"one.txt","file":")" + one +
                     R"("},{"name":"two.txt","file":")" + two + R"("}]}})");
    EXPECT_EQ(answerOf(c.waitRequest("pushed", "push-after")), "clipboard.applied");
    EXPECT_TRUE(cb::sharedClipboardSystem().isFormatAvailable(cb::kCfHdrop));
    EXPECT_EQ(c.relay->generation(), generation) << "the same connection";
    EXPECT_TRUE(c.closedGenerations().empty());
    std::filesystem::remove_all(folder);
}

// A burst of begins the worker refuses, past what its queue holds: every one is answered (its
// refusal, or "clipboard_busy" for one the full queue lost), the push sent right after them is
// answered too, and the one after that lands. The refusals write only a few diagnostics.
TEST(ClipboardE2e, ABurstOfRefusedBeginsIsAnsweredAndTheNextPushLands) {
    Channel c(kPasteReady);
    ASSERT_NE(c.broker.port(), 0);
    c.start();
    for (int i = 0; i < 10000 && !c.harness->worker().ready(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.harness->worker().ready());
    constexpr int kOdd = 300;
    std::string steps = "[";
    for (int i = 0; i < kOdd; ++i) {
        steps += std::string(i ? "," : "") + R"({"send":"{\"type\":\"clipboard.begin\",\"requestId\":\"odd-)" +
                 std::to_string(i) + R"(\",\"format\":\"bogus\"}"})";
    }
    c.broker.command(steps + "," + textPush("right-after", "pushed right after the burst") + "]");
    const Json after = c.waitRequest("pushed", "right-after");
    const std::string answer = answerOf(after);
    EXPECT_TRUE(answer == "clipboard.applied" ||
                (answer == "clipboard.error" && jsonString(&jsonMember(&after, "reason")) == "clipboard_busy"))
        << serializeJson(&after);
    std::map<std::string, int> answered;
    for (int i = 0; i < 200 && answered.size() < kOdd; ++i) {
        answered.clear();
        for (const Json& e : c.events()) {
            const Json& m = jsonMember(&e, "message");
            const std::string id = jsonString(&jsonMember(&m, "requestId"));
            if (event(e) == "text" && type(m) == "clipboard.error" && id.starts_with("odd-")) ++answered[id];
        }
        if (answered.size() < kOdd) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kOdd)) << "every refused begin is answered";
    for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << id;

    c.broker.command(textPush("later", "pushed once the burst was answered"));
    EXPECT_EQ(answerOf(c.waitRequest("pushed", "later")), "clipboard.applied");
    EXPECT_EQ(clipboardBytes(cb::kCfUnicodeText), utf16Block("pushed once the burst was answered"));
    EXPECT_TRUE(c.closedGenerations().empty()) << "the channel never closed";
    std::lock_guard lock(c.mutex);
    for (const auto& [stage, count] : c.failureDiags) {
        EXPECT_LE(count, static_cast<int>(ClipboardWorker::kFailureDiagnosticsSent)) << "stage " << stage;
    }
}

}  // namespace
}  // namespace host
