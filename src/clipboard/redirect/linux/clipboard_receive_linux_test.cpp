// The worker receiving the client's content on the simulated machine: pushed transfers and their
// failure paths (nothing stored stays behind), the refusal of a file list no receipt can hold,
// the registry of at most two live offers, and a withdrawal that overtakes its own offer.
#include <gtest/gtest.h>

#include <filesystem>

#include "clipboard/model/clipboard_storage.h"
#include "clipboard/model/linux/simulated_windows.h"
#include "clipboard/model/ole_clipboard.h"
#include "clipboard/model/transfer_storage.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/linux/worker_harness_testing.h"
#include "foundation/text.h"

namespace host {
namespace {

namespace cb = zorvane::clipboard;
using testing::copyToClipboard;
using testing::unicodeTextBlock;
using testing::WorkerHarness;

std::string type(const Json& m) { return jsonString(&jsonMember(&m, "type")); }
std::string text(const Json& m, const char* key) { return jsonString(&jsonMember(&m, key)); }

const std::string kRich =
    R"(,"limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,"maxTextBytes":65536,)"
    R"("maxTextUnits":65536,"formatsProfile":2,"chunkBytes":46080,"maxEntries":10000,"windowUnits":32,)"
    R"("windowBytes":1048576,"pullProfile":1,"maxOffers":2})";

std::string chunk(const std::string& id, int index, std::size_t offset, const std::string& bytes) {
    std::string data;
    appendBase64(data, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return R"({"type":"clipboard.chunk","requestId":")" + id + R"(","index":)" + std::to_string(index) +
           R"(,"offset":)" + std::to_string(offset) + R"(,"data":")" + data + R"("})";
}
std::string itemEnd(const std::string& id, int index, const std::string& bytes) {
    return R"({"type":"clipboard.item.end","requestId":")" + id + R"(","index":)" + std::to_string(index) +
           R"(,"sha256":")" + sha256Hex(bytes) + R"("})";
}

// The transfer directories and receipts in the worker's storage folder.
int storedEntries() {
    const std::filesystem::path root(cb::clipboardLocalStorageFolder());
    int n = 0;
    if (!std::filesystem::exists(root)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
        const auto name = e.path().filename().u16string();
        if (cb::isTransferDirectoryName(name) || cb::isReceiptName(name)) ++n;
    }
    return n;
}

TEST(ClipboardReceive, PushedTextIsWrittenAndAChangedClipboardRefusesFiles) {
    WorkerHarness h;
    h.ready(kRich);
    h.deliver(R"({"type":"clipboard.begin","requestId":"t1","format":"text","size":5})");
    h.deliver(chunk("t1", 0, 0, "hello"));
    h.deliver(itemEnd("t1", 0, "hello"));
    h.deliver(R"({"type":"clipboard.commit","requestId":"t1"})");
    ASSERT_GE(h.waitFor([](const Json& m) { return type(m) == "clipboard.applied" && text(m, "requestId") == "t1"; }), 0);
    std::vector<std::uint8_t> bytes;
    cb::sharedClipboardSystem().readData(cb::kCfUnicodeText, bytes);
    EXPECT_EQ(bytes, unicodeTextBlock(u"hello"));

    // Files whose clipboard write finds the clipboard changed since the begin: error, and
    // neither the files nor their receipt stay behind.
    const std::size_t from = h.count();
    h.deliver(R"({"type":"clipboard.begin","requestId":"f1","format":"files","files":[{"name":"a.txt","size":3}]})");
    h.deliver(chunk("f1", 0, 0, "abc"));
    h.deliver(itemEnd("f1", 0, "abc"));
    ASSERT_GE(h.waitForType("clipboard.item.ack", from), 0);
    EXPECT_EQ(storedEntries(), 1);
    copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(u"another program")}});
    h.deliver(R"({"type":"clipboard.commit","requestId":"f1"})");
    const int error = h.waitFor([](const Json& m) { return type(m) == "clipboard.error" && text(m, "requestId") == "f1"; });
    ASSERT_GE(error, 0);
    EXPECT_EQ(text(h.sent()[static_cast<std::size_t>(error)], "reason"), "clipboard_changed");
    EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
    EXPECT_EQ(storedEntries(), 0);
}

TEST(ClipboardReceive, BadChunksEndTheTransferAndDiscardItsFiles) {
    struct Case {
        const char* name;
        std::string message;
    } cases[] = {
        {"offset one ahead", chunk("f", 0, 1, "b")},
        {"next item", chunk("f", 1, 0, "b")},
        {"past the size", chunk("f", 0, 0, "abcd")},
        {"digest in upper case", itemEnd("f", 0, "abc")},
        {"commit before the end", R"({"type":"clipboard.commit","requestId":"f"})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerHarness h;
        h.ready(kRich);
        h.deliver(R"({"type":"clipboard.begin","requestId":"f","format":"files","files":[{"name":"a.txt","size":3}]})");
        if (std::string(c.name) == "digest in upper case") {
            h.deliver(chunk("f", 0, 0, "abc"));
            std::string upper = sha256Hex(std::string("abc"));
            for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
            c.message = R"({"type":"clipboard.item.end","requestId":"f","index":0,"sha256":")" + upper + R"("})";
        }
        h.deliver(c.message);
        ASSERT_GE(h.waitForType("clipboard.error"), 0);
        EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));  // the discard follows the answer
        EXPECT_FALSE(cb::sharedClipboardSystem().isFormatAvailable(cb::kCfHdrop));
        EXPECT_EQ(storedEntries(), 0);
    }
}

TEST(ClipboardReceive, AFileListNoReceiptCanHoldIsRefusedAtItsBegin) {
    WorkerHarness h;
    h.ready(R"(,"limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,"maxTextBytes":65536,"maxTextUnits":65536})");
    // 128 names of 255 units: within the count, beyond the receipt's 65536 bytes.
    std::string files;
    for (int i = 0; i < 128; ++i) {
        std::string name = std::to_string(i);
        name += std::string(255 - name.size(), 'n');
        files += std::string(i ? "," : "") + R"({"name":")" + name + R"(","size":1})";
    }
    h.deliver(R"({"type":"clipboard.begin","requestId":"many","format":"files","files":[)" + files + "]}");
    const int error = h.waitForType("clipboard.error");
    ASSERT_GE(error, 0);
    EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
    EXPECT_EQ(storedEntries(), 0);
    // 128 short names are accepted.
    files.clear();
    for (int i = 0; i < 128; ++i) files += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(","size":1})";
    h.deliver(R"({"type":"clipboard.begin","requestId":"fine","format":"files","files":[)" + files + "]}");
    h.deliver(chunk("fine", 0, 0, "x"));
    EXPECT_GE(h.waitForType("clipboard.chunk.ack"), 0);
    EXPECT_EQ(storedEntries(), 1);
}

TEST(ClipboardReceive, AtMostTwoOffersLiveAndAWithdrawalOvertakesItsOffer) {
    WorkerHarness h;
    h.ready(kRich);
    auto offerTree = [&](const std::string& id) {
        h.deliver(R"({"type":"clipboard.offer","requestId":")" + id +
                  R"(","format":"tree","entries":1,"files":1,"tops":1,"bytes":3,"skipped":0})");
        h.deliver(R"({"type":"clipboard.entries","requestId":")" + id +
                  R"(","start":0,"entries":[{"kind":"file","path":"a.txt","size":3,"attrs":32,"mtime":0}]})");
        EXPECT_GE(h.waitFor([&](const Json& m) { return type(m) == "clipboard.applied" && text(m, "requestId") == id; }), 0);
        h.deliver(R"({"type":"clipboard.complete","requestId":")" + id + R"("})");
    };
    offerTree("o1");
    cb::PullDataObject* first = cb::simulatedOleClipboardObject();
    ASSERT_NE(first, nullptr);
    offerTree("o2");
    offerTree("o3");
    // The oldest offer has gone: its object reports the expiry instead of serving.
    cb::FormatEtc descriptor{cb::shellFormats().fileGroupDescriptor, cb::kAspectContent, -1, cb::kTymedHGlobal};
    EXPECT_EQ(first->queryGetData(&descriptor), static_cast<cb::HResult>(0x800704D4));
    first->release();

    // The client withdraws an offer whose entries are still arriving: once published it is
    // answered, then ended and taken off the clipboard.
    h.deliver(R"({"type":"clipboard.offer","requestId":"o4","format":"tree","entries":1,"files":1,"tops":1,"bytes":3,"skipped":0})");
    h.deliver(R"({"type":"clipboard.offer.withdraw","requestId":"o4"})");
    h.deliver(R"({"type":"clipboard.entries","requestId":"o4","start":0,"entries":[{"kind":"file","path":"a.txt","size":3,"attrs":32,"mtime":0}]})");
    EXPECT_GE(h.waitFor([](const Json& m) { return type(m) == "clipboard.applied" && text(m, "requestId") == "o4"; }), 0);
    EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
    EXPECT_EQ(cb::simulatedOleClipboardObject(), nullptr);
}

}  // namespace
}  // namespace host
