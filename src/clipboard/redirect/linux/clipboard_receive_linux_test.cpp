// The worker receiving the client's content on the simulated machine: pushed transfers and their
// failure paths (nothing stored stays behind), the refusal of a file list no receipt can hold,
// the registry of at most two live offers, a withdrawal that overtakes its own offer, the answer
// to a sender that overruns the queue, and the storage's expiry schedule and its sweep of what a
// killed worker left (the killed worker is a child process ended with SIGKILL).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/formats/images.h"
#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/linux/simulated_windows.h"
#include "clipboard/model/system/ole_clipboard.h"
#include "clipboard/model/files/receipts.h"
#include "clipboard/model/files/transfer_storage.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/linux/worker_harness_testing.h"
#include "foundation/platform/live_heap_testing.h"
#include "foundation/text/text.h"
#include "foundation/platform/linux/owned_child_testing.h"

namespace host {
namespace {

namespace cb = host::clipboard;
using testing::copyToClipboard;
using testing::unicodeTextBlock;
using testing::WorkerHarness;

std::string type(const Json& m) { return jsonString(&jsonMember(&m, "type")); }
std::string clipboardReceiveText(const Json& m, const char* key) { return jsonString(&jsonMember(&m, key)); }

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
           R"(,"sha256":")" + clipboardSha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) +
           R"("})";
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

std::string commit(const std::string& id) { return R"({"type":"clipboard.commit","requestId":")" + id + R"("})"; }
std::string beginFile(const std::string& id, const std::string& name, std::size_t size) {
    return R"({"type":"clipboard.begin","requestId":")" + id + R"(","format":"files","files":[{"name":")" + name +
           R"(","size":)" + std::to_string(size) + "}]}";
}
auto answerTo(const std::string& kind, const std::string& id) {
    return [=](const Json& m) { return type(m) == kind && clipboardReceiveText(m, "requestId") == id; };
}

// Pushes one file whole and waits for the answer.
void pushFile(WorkerHarness& h, const std::string& id, const std::string& name, const std::string& bytes) {
    h.deliver(beginFile(id, name, bytes.size()));
    h.deliver(chunk(id, 0, 0, bytes));
    h.deliver(itemEnd(id, 0, bytes));
    h.deliver(commit(id));
    EXPECT_GE(h.waitFor(answerTo("clipboard.applied", id)), 0) << id;
}

// Runs `work` in a child process and kills it (SIGKILL, as a crash or a logoff would) once it
// calls the given `reached`.
void killWhenReached(const std::function<void(const std::function<void()>& reached)>& work) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = host::testing::forkOwnedChild();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        try {
            work([&] {
                const char byte = 1;
                if (::write(fds[1], &byte, 1) == 1)
                    for (;;) ::pause();
            });
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(fds[1]);
    pollfd wait{fds[0], POLLIN, 0};
    char byte = 0;
    const bool reached = ::poll(&wait, 1, 30000) == 1 && ::read(fds[0], &byte, 1) == 1;
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << "the child did not get there";
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ClipboardReceive, PushedTextIsWrittenAndAChangedClipboardRefusesFiles) {
    WorkerHarness h;
    h.ready(kRich);
    h.deliver(R"({"type":"clipboard.begin","requestId":"t1","format":"text","size":5})");
    h.deliver(chunk("t1", 0, 0, "hello"));
    h.deliver(itemEnd("t1", 0, "hello"));
    h.deliver(R"({"type":"clipboard.commit","requestId":"t1"})");
    ASSERT_GE(h.waitFor([](const Json& m) { return type(m) == "clipboard.applied" && clipboardReceiveText(m, "requestId") == "t1"; }), 0);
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
    const int error = h.waitFor([](const Json& m) { return type(m) == "clipboard.error" && clipboardReceiveText(m, "requestId") == "f1"; });
    ASSERT_GE(error, 0);
    EXPECT_EQ(clipboardReceiveText(h.sent()[static_cast<std::size_t>(error)], "reason"), "clipboard_changed");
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
        EXPECT_GE(h.waitFor([&](const Json& m) { return type(m) == "clipboard.applied" && clipboardReceiveText(m, "requestId") == id; }), 0);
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
    EXPECT_GE(h.waitFor([](const Json& m) { return type(m) == "clipboard.applied" && clipboardReceiveText(m, "requestId") == "o4"; }), 0);
    EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
    EXPECT_EQ(cb::simulatedOleClipboardObject(), nullptr);
}

// A pushed text holds what has arrived, not the size its begin declared, and a transfer that
// fails gives back what it held.
TEST(ClipboardReceive, APushedTextHoldsOnlyWhatArrived) {
    struct Case {
        const char* name;
        std::size_t sent;  // bytes the client sends before it fails
    };
    // Far below the declared 64 MiB, far above what the rest of the test moves meanwhile.
    constexpr std::size_t kSlack = 4u << 20;
    const Case cases[] = {{"a client that fails at once", 5}, {"one that fails after 12 MiB", 12u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerHarness h;
        h.ready(R"(,"limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,)"
                R"("maxTextBytes":67108864,"maxTextUnits":67108864})");
        const std::size_t before = host::testing::liveHeapBytes();
        h.deliver(R"({"type":"clipboard.begin","requestId":"big","format":"text","size":67108864})");
        const std::string piece(kPlainChunkBytes, 'a');
        std::size_t offset = 0;
        while (offset < c.sent) {
            const std::size_t n = std::min(piece.size(), c.sent - offset);
            h.deliver(chunk("big", 0, offset, piece.substr(0, n)));
            offset += n;
            // The worker's queue holds 64 messages: keep within it, as a sender that reads the acks does.
            if (offset % (32 * kPlainChunkBytes) == 0 || offset == c.sent) {
                ASSERT_GE(h.waitFor([&](const Json& m) {
                    return type(m) == "clipboard.chunk.ack" && jsonNumber(&jsonMember(&m, "offset"), -1) == offset;
                }),
                          0);
            }
        }
        EXPECT_LT(host::testing::liveHeapBytes(), before + 2 * c.sent + kSlack) << "while the text arrives";
        h.deliver(chunk("big", 0, offset + 1, "b"));  // out of order: the transfer fails
        ASSERT_GE(h.waitFor(answerTo("clipboard.error", "big")), 0);
        // The window thread ends the failed transfer before it takes the next one.
        h.deliver(R"({"type":"clipboard.begin","requestId":"next","format":"text","size":5})");
        h.deliver(chunk("next", 0, 0, "hello"));
        ASSERT_GE(h.waitFor(answerTo("clipboard.chunk.ack", "next")), 0);
        EXPECT_LT(host::testing::liveHeapBytes(), before + kSlack) << "after the failure";
    }
}

// A sender that goes past its window overruns the queue: it hears "clipboard.error" instead of
// waiting for an answer that never comes, and its next push goes through.
TEST(ClipboardReceive, AnOverrunIsAnsweredAndTheNextPushWorks) {
    WorkerHarness h;
    h.ready(kRich);
    const std::string bytes(100 * 1000, 'o');
    h.deliver(beginFile("over", "o.bin", bytes.size()));
    for (std::size_t at = 0; at < 4000; at += 1000) h.deliver(chunk("over", 0, at, bytes.substr(at, 1000)));
    ASSERT_GE(h.waitForType("clipboard.chunk.ack"), 0);
    // The window thread stops at the next chunk, so everything after it waits in the queue.
    struct Release {
        WorkerHarness& h;
        ~Release() { h.hold = false; }
    } release{h};
    h.hold = true;
    h.deliver(chunk("over", 0, 4000, bytes.substr(4000, 1000)));
    for (int i = 0; i < 10000 && !h.held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(h.held.load());
    for (std::size_t at = 5000; at < bytes.size(); at += 1000) h.deliver(chunk("over", 0, at, bytes.substr(at, 1000)));
    h.deliver(itemEnd("over", 0, bytes));
    h.deliver(commit("over"));
    h.hold = false;
    const int error = h.waitFor(answerTo("clipboard.error", "over"));
    ASSERT_GE(error, 0);
    // "clipboard_window_full", as the client is told any failed write.
    EXPECT_EQ(clipboardReceiveText(h.sent()[static_cast<std::size_t>(error)], "reason"), "clipboard_write_failed");
    EXPECT_TRUE(h.noneOfType("clipboard.applied"));
    EXPECT_EQ(storedEntries(), 0);
    pushFile(h, "next", "n.txt", "next");
    EXPECT_TRUE(cb::sharedClipboardSystem().isFormatAvailable(cb::kCfHdrop));
}

// Pushed rich text and images reach the clipboard only as their formats hold: the html item of
// rich text must be CF_HTML (bare HTML is refused as "clipboard_html_invalid", cause 37 of the
// diagnostics' list), an image's PNG must have the announced size ("clipboard_image_invalid",
// 38); a refused push leaves the clipboard as it was.
TEST(ClipboardReceive, RichTextAndImagesArePutOnTheClipboardOnlyWhenTheyHold) {
    auto writer = cb::createPngWriter(2, 1, true);
    const std::uint8_t pixels[8] = {0, 0, 255, 255, 255, 0, 0, 128};
    writer->writeRows(pixels, 1, 8);
    const std::vector<std::uint8_t> pngBytes = writer->finish();
    const std::string png(pngBytes.begin(), pngBytes.end());
    const std::string fragment = "<b onclick=\"x()\">bold</b>";
    const std::string document = [&] {
        auto ten = [](std::size_t v) {
            const std::string d = std::to_string(v);
            return std::string(10 - d.size(), '0') + d;
        };
        return "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:" + ten(169 + fragment.size()) +
               "\r\nStartFragment:0000000137\r\nEndFragment:" + ten(137 + fragment.size()) +
               "\r\n<html><body><!--StartFragment-->" + fragment + "<!--EndFragment--></body></html>";
    }();
    struct Item {
        std::string kind;
        std::string bytes;
    };
    struct Case {
        const char* name;
        std::string format;
        std::vector<Item> items;
        std::string dimensions;  // the image's announced width and height members
        const char* reason;      // nothing: applied
        int cause;
    } const cases[] = {
        {"rich text with CF_HTML", "richtext", {{"text", "bold"}, {"html", document}}, "", nullptr, 0},
        {"rich text with bare HTML", "richtext", {{"text", "bold"}, {"html", fragment}}, "", "clipboard_write_failed", 37},
        {"a PNG", "image", {{"png", png}}, R"(,"width":2,"height":1)", nullptr, 0},
        {"a PNG of another size", "image", {{"png", png}}, R"(,"width":3,"height":1)", "clipboard_write_failed", 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerHarness h;
        h.ready(kRich);
        copyToClipboard({{cb::kCfUnicodeText, unicodeTextBlock(u"before")}});
        const std::uint32_t before = testing::clipboardSequence();
        std::string items;
        for (const Item& item : c.items)
            items += std::string(items.empty() ? "" : ",") + R"({"kind":")" + item.kind + R"(","size":)" +
                     std::to_string(item.bytes.size()) + c.dimensions + "}";
        h.deliver(R"({"type":"clipboard.begin","requestId":"p","format":")" + c.format + R"(","items":[)" + items + "]}");
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            h.deliver(chunk("p", static_cast<int>(i), 0, c.items[i].bytes));
            h.deliver(itemEnd("p", static_cast<int>(i), c.items[i].bytes));
        }
        h.deliver(commit("p"));
        std::vector<std::uint8_t> text;
        if (c.reason == nullptr) {
            ASSERT_GE(h.waitFor(answerTo("clipboard.applied", "p")), 0);
            if (c.format == "image") {
                std::vector<std::uint8_t> onClipboard;
                ASSERT_TRUE(cb::sharedClipboardSystem().readData(testing::registeredFormat(u"PNG"), onClipboard));
                EXPECT_EQ(onClipboard, pngBytes);
            } else {
                cb::sharedClipboardSystem().readData(cb::kCfUnicodeText, text);
                EXPECT_EQ(text, unicodeTextBlock(u"bold"));
                EXPECT_TRUE(cb::sharedClipboardSystem().isFormatAvailable(testing::registeredFormat(u"HTML Format")));
            }
            continue;
        }
        const int error = h.waitFor(answerTo("clipboard.error", "p"));
        ASSERT_GE(error, 0);
        EXPECT_EQ(clipboardReceiveText(h.sent()[static_cast<std::size_t>(error)], "reason"), c.reason);
        const int diag = h.waitFor([](const Json& m) {
            return type(m) == "clip.diag" && jsonNumber(&jsonMember(&m, "stage"), 0) == 5;
        });
        ASSERT_GE(diag, 0);
        EXPECT_EQ(jsonNumber(&jsonMember(&h.sent()[static_cast<std::size_t>(diag)], "cause"), 0), c.cause);
        EXPECT_EQ(testing::clipboardSequence(), before);
        cb::sharedClipboardSystem().readData(cb::kCfUnicodeText, text);
        EXPECT_EQ(text, unicodeTextBlock(u"before"));
    }
}

// Expired transfers go on the worker's own schedule, not only when a later transfer asks for room.
TEST(ClipboardReceive, ExpiredTransfersGoWithoutALaterTransfer) {
    WorkerHarness h;
    h.ready(kRich);
    pushFile(h, "first", "a.txt", "abc");  // opens the storage
    const std::filesystem::path root(cb::clipboardLocalStorageFolder());
    const std::string id(32, 'e');
    std::filesystem::create_directory(root / ("transfer-" + id));
    std::ofstream(root / ("transfer-" + id) / "old.txt") << "x";
    const std::uint64_t now = cb::sharedTransferFileAccess().systemTime() / 10000;
    const auto receipt = cb::buildFilesReceipt({u"old.txt"}, {1}, now - cb::kTransferExpiryMs - 1000);
    std::ofstream(root / ("completed-" + id + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(receipt.data()), static_cast<std::streamsize>(receipt.size()));
    h.advance(kStorageExpiryPeriodMs);
    EXPECT_FALSE(std::filesystem::exists(root / ("transfer-" + id)));
    EXPECT_FALSE(std::filesystem::exists(root / ("completed-" + id + ".bin")));
    EXPECT_EQ(storedEntries(), 2);  // the first push and its receipt
}

// A worker killed in the middle of a transfer, or of its receipt, leaves its transfer folder
// without a whole receipt; the next worker removes it when it opens the storage, before its own
// first transfer, and never finds a torn receipt.
TEST(ClipboardReceive, WhatAKilledWorkerLeftGoesWhenTheNextOpensTheStorage) {
    struct Case {
        const char* name;
        bool inReceipt;
    } cases[] = {{"during the data", false}, {"during the receipt", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerHarness h;
        h.ready(kRich);
        killWhenReached([&](const std::function<void()>& reached) {
            cb::Storage storage(cb::clipboardLocalStorageFolder());
            const std::string bytes(1000, 'k');
            auto incoming = cb::prepareIncomingFiles(storage.path(), {{u"k.bin", bytes.size()}});
            const auto half = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 500);
            incoming->writeChunk(0, 0, half);
            if (!c.inReceipt) reached();
            incoming->writeChunk(0, 500, half);
            incoming->finishFile(0, sha256Hex(bytes));
            incoming->markCommitted();
            cb::TransferFileAccess files = cb::sharedTransferFileAccess();
            files.write = [base = files.write, &reached](const cb::TransferHandle& handle, std::span<const std::uint8_t> data,
                                                          std::uint32_t& written) {
                const std::uint32_t error = base(handle, data.first(data.size() / 2), written);
                if (error == 0) reached();
                return error;
            };
            cb::writeFilesReceipt(storage.path(), {cb::joinPath(files, incoming->directory(), u"k.bin")}, {bytes.size()}, files);
        });
        const std::filesystem::path root(cb::clipboardLocalStorageFolder());
        int receipts = 0;
        for (const auto& e : std::filesystem::directory_iterator(root))
            if (cb::isReceiptName(e.path().filename().u16string())) ++receipts;
        EXPECT_EQ(receipts, 0) << "a torn receipt";
        EXPECT_EQ(storedEntries(), 1);
        pushFile(h, "after", "a.txt", "abc");
        EXPECT_EQ(storedEntries(), 2);  // this push and its receipt, nothing of the killed one
        std::size_t others = 0;
        for (const auto& e : std::filesystem::directory_iterator(root)) {
            const auto name = e.path().filename().u16string();
            if (!cb::isTransferDirectoryName(name) && !cb::isReceiptName(name)) ++others;
        }
        EXPECT_EQ(others, 0u) << "a receipt draft";
    }
}

// Pushes one text whole (sent at once, as a lock-step sender may) and waits for its answer,
// scanning from `from`; the index of the answer, or -1.
int pushText(WorkerHarness& h, const std::string& id, const std::string& text, std::size_t from) {
    h.deliver(R"({"type":"clipboard.begin","requestId":")" + id + R"(","format":"text","size":)" +
              std::to_string(text.size()) + "}");
    h.deliver(chunk(id, 0, 0, text));
    h.deliver(itemEnd(id, 0, text));
    h.deliver(commit(id));
    return h.waitFor([&](const Json& m) {
        return (type(m) == "clipboard.applied" || type(m) == "clipboard.error") && clipboardReceiveText(m, "requestId") == id;
    }, from);
}

// Reads the clipboard's short text in lock step, answering each step as a client does; the
// text, or the reason of a refusal.
std::string readText(WorkerHarness& h, const std::string& id, std::size_t& from) {
    h.deliver(R"({"type":"clipboard.read","requestId":")" + id + R"("})");
    auto next = [&](std::initializer_list<const char*> types) -> Json {
        const int at = h.waitFor([&](const Json& m) {
            if (clipboardReceiveText(m, "requestId") != id) return false;
            for (const char* t : types)
                if (type(m) == t) return true;
            return false;
        }, from);
        if (at < 0) return Json();
        from = static_cast<std::size_t>(at) + 1;
        return h.sentAt(static_cast<std::size_t>(at));
    };
    Json m = next({"clipboard.chunk", "clipboard.error"});
    if (type(m) != "clipboard.chunk") return "refused: " + clipboardReceiveText(m, "reason");
    const std::vector<std::uint8_t> bytes = decodeClipboardBase64(clipboardReceiveText(m, "data"), kPlainChunkBytes);
    h.deliver(R"({"type":"clipboard.chunk.ack","requestId":")" + id + R"(","index":0,"offset":)" +
              std::to_string(bytes.size()) + "}");
    if (type(next({"clipboard.item.end"})) != "clipboard.item.end") return "no item end";
    h.deliver(R"({"type":"clipboard.item.ack","requestId":")" + id + R"(","index":0})");
    if (type(next({"clipboard.commit"})) != "clipboard.commit") return "no commit";
    h.deliver(R"({"type":"clipboard.complete","requestId":")" + id + R"("})");
    return std::string(bytes.begin(), bytes.end());
}

// A connection that is never closed takes every transfer a user makes: past the 4096 ids the
// worker remembers, pushes and reads go on, a recent id is still refused as a repeat, and one
// that has long left the window may come again. CI goes just past the window;
// ZORVANE_CLIPBOARD_LONG_USE=10000 runs a long session's 10 000 pushes and 10 000 reads.
TEST(ClipboardReceive, PushesAndReadsPastTheRememberedIdsOnOneConnection) {
    WorkerHarness h;
    h.ready();
    const char* longUse = std::getenv("ZORVANE_CLIPBOARD_LONG_USE");
    const int kEach = longUse != nullptr && std::atoi(longUse) > 2100 ? std::atoi(longUse) : 2100;
    std::size_t from = 0;
    int applied = 0, read = 0;
    for (int i = 0; i < kEach; ++i) {
        const std::string text = "copy " + std::to_string(i);
        const int answer = pushText(h, "push-" + std::to_string(i), text, from);
        ASSERT_GE(answer, 0) << "push " << i << " unanswered";
        const Json m = h.sentAt(static_cast<std::size_t>(answer));
        from = static_cast<std::size_t>(answer) + 1;
        if (type(m) == "clipboard.applied") ++applied;
        else ADD_FAILURE() << "push " << i << ": " << clipboardReceiveText(m, "reason");
        if (readText(h, "read-" + std::to_string(i), from) == text) ++read;
        if (applied + read != 2 * (i + 1)) break;
    }
    EXPECT_EQ(applied, kEach);
    EXPECT_EQ(read, kEach);

    struct Case {
        std::string id;
        const char* answer;
    } const cases[] = {
        {"push-" + std::to_string(kEach - 10), "clipboard.error"},  // among the newest: a repeat
        {"push-0", "clipboard.applied"},                              // left the window long ago
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const int answer = pushText(h, c.id, "again", from);
        ASSERT_GE(answer, 0);
        from = static_cast<std::size_t>(answer) + 1;
        EXPECT_EQ(type(h.sentAt(static_cast<std::size_t>(answer))), c.answer);
    }
}

// The request lost to the full queue is answered "clipboard_busy"; the client's retry under that
// same id is a new request, begun and applied like any other.
TEST(ClipboardReceive, ARetryUnderTheLastBusyIdIsApplied) {
    WorkerHarness h;
    h.ready();
    struct Release {
        WorkerHarness& h;
        ~Release() { h.hold = false; }
    } release{h};
    // The window thread stops inside a push, so the burst behind it fills the queue.
    h.hold = true;
    h.deliver(R"({"type":"clipboard.begin","requestId":"slow","format":"text","size":5})");
    for (int i = 0; i < 10000 && !h.held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(h.held.load());
    constexpr int kQueued = 64;
    for (int i = 0; i < kQueued; ++i)
        h.deliver(R"({"type":"clipboard.begin","requestId":"odd-)" + std::to_string(i) + R"(","format":"bogus"})");
    h.deliver(R"({"type":"clipboard.begin","requestId":"lost","format":"text","size":5})");
    const int busy = h.waitFor(answerTo("clipboard.error", "lost"));
    ASSERT_GE(busy, 0);
    EXPECT_EQ(clipboardReceiveText(h.sent()[static_cast<std::size_t>(busy)], "reason"), "clipboard_busy");
    h.hold = false;
    ASSERT_GE(h.waitFor(answerTo("clipboard.error", "odd-" + std::to_string(kQueued - 1))), 0);

    const int answer = pushText(h, "lost", "retry", static_cast<std::size_t>(busy) + 1);
    ASSERT_GE(answer, 0) << "the retry was never answered";
    EXPECT_EQ(type(h.sent()[static_cast<std::size_t>(answer)]), "clipboard.applied");
    std::vector<std::uint8_t> bytes;
    cb::sharedClipboardSystem().readData(cb::kCfUnicodeText, bytes);
    EXPECT_EQ(bytes, unicodeTextBlock(u"retry"));
}

// A step over megabytes in the sanitizer build may take longer than one of the harness's waits.
int patient(WorkerHarness& h, const std::function<bool(const Json&)>& accept, std::size_t from) {
    for (int i = 0; i < 6; ++i)
        if (const int at = h.waitFor(accept, from); at >= 0) return at;
    return -1;
}

// One item of a client's push after its begin: chunks of `chunkBytes` from `bytesAt`, an
// acknowledgement awaited at each multiple of `step`, then its end. False on a failed check.
bool pushItem(WorkerHarness& h, const std::string& id, int index, std::size_t size, std::size_t chunkBytes,
              std::size_t step, const std::function<std::string(std::size_t offset, std::size_t n)>& bytesAt,
              const std::string& sha, std::size_t& from) {
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t n = std::min(chunkBytes, size - offset);
        h.deliver(chunk(id, index, offset, bytesAt(offset, n)));
        offset += n;
        if (offset % step == 0) {
            const int ack = patient(h, [&](const Json& m) {
                return type(m) == "clipboard.chunk.ack" && jsonNumber(&jsonMember(&m, "index"), -1) == index &&
                       jsonNumber(&jsonMember(&m, "offset"), -1) == offset;
            }, from);
            EXPECT_GE(ack, 0) << "no acknowledgement at " << offset << " of item " << index;
            if (ack < 0) return false;
            from = static_cast<std::size_t>(ack) + 1;
        }
    }
    h.deliver(R"({"type":"clipboard.item.end","requestId":")" + id + R"(","index":)" + std::to_string(index) +
              R"(,"sha256":")" + sha + R"("})");
    return true;
}

// The commit of a client's push: the index of "clipboard.applied", checked to be that (-1 on a
// failed check), with `from` past it.
int commitPush(WorkerHarness& h, const std::string& id, std::size_t& from) {
    h.deliver(commit(id));
    const int applied = patient(h, [&](const Json& m) {
        return (type(m) == "clipboard.applied" || type(m) == "clipboard.error") && clipboardReceiveText(m, "requestId") == id;
    }, from);
    EXPECT_GE(applied, 0) << "the push was not answered";
    if (applied < 0) return -1;
    const Json answer = h.sentAt(static_cast<std::size_t>(applied));
    EXPECT_EQ(type(answer), "clipboard.applied") << serializeJson(&answer);
    if (type(answer) != "clipboard.applied") return -1;
    from = static_cast<std::size_t>(applied) + 1;
    return applied;
}

// A client's push of one item of `size` bytes after its begin, then the commit.
int pushInChunks(WorkerHarness& h, const std::string& id, std::size_t size, std::size_t chunkBytes, std::size_t step,
                 const std::function<std::string(std::size_t offset, std::size_t n)>& bytesAt, const std::string& sha,
                 std::size_t& from) {
    if (!pushItem(h, id, 0, size, chunkBytes, step, bytesAt, sha, from)) return -1;
    return commitPush(h, id, from);
}

// A large text costs the worker little more than its two forms, the UTF-8 it travels in and the
// UTF-16 block of the clipboard (three times the UTF-8 of an ASCII text), in either direction,
// and a finished transfer gives back what it held.
TEST(ClipboardReceive, ALargeTextCostsLittleMoreThanItsTwoForms) {
    constexpr std::size_t kText = 8u << 20;
    constexpr std::size_t kSlack = 2u << 20;  // the messages and records around the text
    std::string part(kPlainChunkBytes, 'a');
    for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>('a' + i % 26);
    std::string whole;
    while (whole.size() < kText) whole += part;
    const std::string sha = clipboardSha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
    std::string().swap(whole);
    WorkerHarness h;
    h.ready(R"(,"limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,)"
            R"("maxTextBytes":67108864,"maxTextUnits":67108864})");
    h.dropChunkData = true;
    std::size_t from = 0;
    {
        SCOPED_TRACE("pushed");
        host::testing::HeapPeakWatch heap;
        h.deliver(R"({"type":"clipboard.begin","requestId":"big","format":"text","size":)" + std::to_string(kText) + "}");
        ASSERT_GE(pushInChunks(h, "big", kText, part.size(), 32 * part.size(),
                               [&](std::size_t, std::size_t) { return part; }, sha, from), 0);
        EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
        EXPECT_LE(heap.peakAbove(), 3 * kText + kSlack);
        EXPECT_LE(heap.nowAbove(), kSlack) << "after it";
    }
    {
        SCOPED_TRACE("read");
        host::testing::HeapPeakWatch heap;
        h.deliver(R"({"type":"clipboard.read","requestId":"back"})");
        std::size_t received = 0;
        for (;;) {
            const int at = patient(h, [](const Json& m) {
                return type(m) == "clipboard.chunk" || type(m) == "clipboard.item.end" || type(m) == "clipboard.error";
            }, from);
            ASSERT_GE(at, 0);
            from = static_cast<std::size_t>(at) + 1;
            const Json m = h.sentAt(static_cast<std::size_t>(at));
            ASSERT_NE(type(m), "clipboard.error") << clipboardReceiveText(m, "reason");
            if (type(m) == "clipboard.item.end") {
                EXPECT_EQ(clipboardReceiveText(m, "sha256"), sha);
                break;
            }
            received += static_cast<std::size_t>(jsonNumber(&jsonMember(&m, "_bytes"), 0));
            h.deliver(R"({"type":"clipboard.chunk.ack","requestId":"back","index":0,"offset":)" + std::to_string(received) + "}");
        }
        EXPECT_EQ(received, kText);
        h.deliver(R"({"type":"clipboard.item.ack","requestId":"back","index":0})");
        ASSERT_GE(patient(h, [](const Json& m) { return type(m) == "clipboard.commit"; }, from), 0);
        h.deliver(R"({"type":"clipboard.complete","requestId":"back"})");
        EXPECT_GE(patient(h, [](const Json& d) { return type(d) == "clip.diag" && jsonNumber(&jsonMember(&d, "stage"), 0) == 4; },
                            from),
                  0);
        EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
        // The clipboard's block and the UTF-8 made from it, at the read; then only that UTF-8
        // while it is sent.
        EXPECT_LE(heap.peakAbove(), 3 * kText + kSlack);
        EXPECT_LE(heap.nowAbove(), kSlack) << "after it";
    }
}

// The client's side of a rich read: each chunk and each item acknowledged, then completed. The
// bytes received, or -1.
long long readBackRich(WorkerHarness& h, const std::string& id, std::size_t& from) {
    h.deliver(R"({"type":"clipboard.read","requestId":")" + id + R"("})");
    std::size_t received = 0;
    std::map<int, std::size_t> itemReceived;
    for (;;) {
        const int at = patient(h, [](const Json& m) {
            return type(m) == "clipboard.chunk" || type(m) == "clipboard.item.end" || type(m) == "clipboard.commit" ||
                   type(m) == "clipboard.error";
        }, from);
        if (at < 0) return -1;
        from = static_cast<std::size_t>(at) + 1;
        const Json m = h.sentAt(static_cast<std::size_t>(at));
        if (type(m) == "clipboard.error") {
            ADD_FAILURE() << clipboardReceiveText(m, "reason");
            return -1;
        }
        if (type(m) == "clipboard.commit") break;
        const int index = static_cast<int>(jsonNumber(&jsonMember(&m, "index"), -1));
        if (type(m) == "clipboard.item.end") {
            h.deliver(R"({"type":"clipboard.item.ack","requestId":")" + id + R"(","index":)" + std::to_string(index) +
                      "}");
            continue;
        }
        const auto bytes = static_cast<std::size_t>(jsonNumber(&jsonMember(&m, "_bytes"), 0));
        received += bytes;
        itemReceived[index] += bytes;
        h.deliver(R"({"type":"clipboard.chunk.ack","requestId":")" + id + R"(","index":)" + std::to_string(index) +
                  R"(,"offset":)" + std::to_string(itemReceived[index]) + "}");
    }
    h.deliver(R"({"type":"clipboard.complete","requestId":")" + id + R"("})");
    EXPECT_GE(patient(h, [](const Json& d) { return type(d) == "clip.diag" && jsonNumber(&jsonMember(&d, "stage"), 0) == 4; },
                      from),
              0);
    EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
    return static_cast<long long>(received);
}

// A large text with formatting, as a browser or an office program copies it (its HTML holds the
// same text in paragraphs), costs the worker its text's two forms and at most two of its HTML's
// at once (as it came or was read, sanitised, rebuilt into its block), pushed or read.
TEST(ClipboardReceive, ALargeTextWithItsHtmlCostsItsFormsNotCopiesOfThem) {
    constexpr std::size_t kText = 8u << 20;
    constexpr std::size_t kSlack = 2u << 20;
    std::string text(kText, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 16);
    std::string fragment;
    for (std::size_t at = 0; at < kText; at += 1024) fragment += "<p>" + text.substr(at, 1024) + "</p>";
    const std::string html = cb::testing::cfHtmlDocument(fragment);
    std::string().swap(fragment);
    auto shaOf = [](const std::string& bytes) {
        return clipboardSha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    auto slice = [](const std::string& bytes) {
        return [&bytes](std::size_t offset, std::size_t n) { return bytes.substr(offset, n); };
    };
    WorkerHarness h;
    // The scale limits without the paste notifications: a read is pushed, not offered.
    h.ready(R"(,"limits":{"scaleProfile":1,"limitsProfile":2,"formatsProfile":2,"pullProfile":1,"maxOffers":2,)"
            R"("chunkBytes":46080,"windowUnits":32,"windowBytes":1048576,"maxFiles":200000,)"
            R"("maxFileBytes":9007199254740991,"maxTotalBytes":9007199254740991,"maxTextBytes":67108864,)"
            R"("maxTextUnits":67108864,"maxEntries":200000,"maxDepth":512,"maxPathChars":1024,)"
            R"("maxRichBytes":67108864})");
    h.dropChunkData = true;
    std::size_t from = 0;
    {
        SCOPED_TRACE("pushed");
        host::testing::HeapPeakWatch heap;
        h.deliver(R"({"type":"clipboard.begin","requestId":"rich","format":"richtext",)"
                  R"("items":[{"kind":"text","size":)" + std::to_string(text.size()) +
                  R"(},{"kind":"html","size":)" + std::to_string(html.size()) + "}]}");
        constexpr std::size_t kStep = 24 * kRichChunkBytes;  // an acknowledgement comes every 3 chunks
        ASSERT_TRUE(pushItem(h, "rich", 0, text.size(), kRichChunkBytes, kStep, slice(text), shaOf(text), from));
        ASSERT_TRUE(pushItem(h, "rich", 1, html.size(), kRichChunkBytes, kStep, slice(html), shaOf(html), from));
        ASSERT_GE(commitPush(h, "rich", from), 0);
        EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
        // The UTF-8 as it came and its UTF-16 block, beside the sanitised fragment.
        EXPECT_LE(heap.peakAbove(), 3 * kText + html.size() + kSlack);
        EXPECT_LE(heap.nowAbove(), kSlack) << "after it";
    }
    {
        SCOPED_TRACE("landed");
        std::vector<std::uint8_t> block;
        ASSERT_TRUE(cb::sharedClipboardSystem().readData(cb::kCfUnicodeText, block));
        ASSERT_EQ(block.size(), 2 * text.size() + 2);
        bool same = block[2 * text.size()] == 0 && block[2 * text.size() + 1] == 0;
        for (std::size_t i = 0; same && i < text.size(); ++i)
            same = block[2 * i] == static_cast<std::uint8_t>(text[i]) && block[2 * i + 1] == 0;
        EXPECT_TRUE(same) << "the text as UTF-16";
        ASSERT_TRUE(cb::sharedClipboardSystem().readData(testing::registeredFormat(u"HTML Format"), block));
        // Paragraphs pass the sanitizer as they are: the rebuilt document is the one sent.
        EXPECT_TRUE(std::string(block.begin(), block.end()) == html + std::string(1, '\0')) << "the HTML as rebuilt";
    }
    {
        SCOPED_TRACE("read");
        host::testing::HeapPeakWatch heap;
        EXPECT_EQ(readBackRich(h, "back", from), static_cast<long long>(text.size() + html.size()));
        // The clipboard's UTF-16 block and the UTF-8 made from it; then that UTF-8 beside the
        // HTML's block and its fragment, and beside the rebuilt document while they are sent.
        EXPECT_LE(heap.peakAbove(), kText + 2 * html.size() + kSlack);
        EXPECT_LE(heap.nowAbove(), kSlack) << "after it";
    }
}

// Noise in every channel, alpha too: the PNG is as large as the pixels, the bound's unit.
TEST(ClipboardReceive, ALargeImageCostsLittleMoreThanItsPngAndOneBitmap) {
    constexpr std::uint32_t kSide = 1448;  // 8 MiB of BGRA
    constexpr std::size_t kSlack = 2u << 20;
    std::vector<std::uint8_t> pixels(std::size_t{kSide} * kSide * 4);
    std::uint64_t seed = 0x243F6A8885A308D3u;
    for (std::size_t i = 0; i + 8 <= pixels.size(); i += 8) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        std::memcpy(&pixels[i], &seed, 8);
    }
    std::vector<std::uint8_t> png;
    {
        auto writer = cb::createPngWriter(kSide, kSide, true);
        writer->writeRows(pixels.data(), kSide, kSide * 4);
        png = writer->finish();
    }
    ASSERT_GE(png.size(), pixels.size());
    const std::string sha = clipboardSha256Hex(png);
    WorkerHarness h;
    h.ready(R"(,"limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,)"
            R"("maxTextBytes":65536,"maxTextUnits":65536,"formatsProfile":2,"chunkBytes":46080,"maxEntries":10000,)"
            R"("windowUnits":32,"windowBytes":1048576})");
    h.dropChunkData = true;
    std::size_t from = 0;
    {
        SCOPED_TRACE("pushed");
        host::testing::HeapPeakWatch heap;
        h.deliver(R"({"type":"clipboard.begin","requestId":"img","format":"image","items":[{"kind":"png","size":)" +
                  std::to_string(png.size()) + ",\"width\":" + std::to_string(kSide) + ",\"height\":" +
                  std::to_string(kSide) + "}]}");
        constexpr std::size_t kStep = 24 * kRichChunkBytes;  // an acknowledgement comes every 3 chunks
        ASSERT_GE(pushInChunks(h, "img", png.size(), kRichChunkBytes, kStep,
                               [&](std::size_t offset, std::size_t n) {
                                   return std::string(reinterpret_cast<const char*>(png.data()) + offset, n);
                               }, sha, from), 0);
        EXPECT_TRUE(cb::waitForSimulatedQuiet(1, 10000));
        // The PNG and the CF_DIBV5 block decoded into.
        EXPECT_LE(heap.peakAbove(), 2 * png.size() + kSlack);
        EXPECT_LE(heap.nowAbove(), kSlack) << "after it";
    }
    {
        SCOPED_TRACE("landed");
        std::vector<std::uint8_t> block;
        ASSERT_TRUE(cb::sharedClipboardSystem().readData(testing::registeredFormat(u"PNG"), block));
        EXPECT_TRUE(block == png) << "the PNG as it came";
        ASSERT_TRUE(cb::sharedClipboardSystem().readData(cb::kCfDibV5, block));
        ASSERT_EQ(block.size(), 124 + pixels.size());
        const std::size_t rowBytes = std::size_t{kSide} * 4;
        for (std::uint32_t r = 0; r < kSide; ++r)
            ASSERT_EQ(std::memcmp(block.data() + 124 + std::size_t{kSide - 1 - r} * rowBytes, pixels.data() + r * rowBytes, rowBytes), 0)
                << "CF_DIBV5 row " << r << " from the bottom";
        ASSERT_TRUE(cb::sharedClipboardSystem().readData(cb::kCfDib, block));
        const std::size_t stride = (std::size_t{kSide} * 3 + 3) & ~std::size_t{3};
        ASSERT_EQ(block.size(), 40 + stride * kSide);
        for (std::uint32_t r = 0; r < kSide; r += 97) {
            for (std::uint32_t x = 0; x < kSide; x += 89) {
                const std::uint8_t* p = pixels.data() + r * rowBytes + x * 4;
                const std::uint8_t* d = block.data() + 40 + std::size_t{kSide - 1 - r} * stride + x * 3;
                for (int c = 0; c < 3; ++c) {
                    // Composited on white: c * a + 255 * (255 - a), over 255.
                    const double white = (p[c] * p[3] + 255.0 * (255 - p[3])) / 255.0;
                    ASSERT_NEAR(d[c], white, 1.0) << "CF_DIB at " << x << "," << r;
                }
            }
        }
    }
    {
        SCOPED_TRACE("read as PNG");
        host::testing::HeapPeakWatch heap;
        EXPECT_EQ(readBackRich(h, "back", from), static_cast<long long>(png.size()));
        // The clipboard's PNG block, which is what is sent.
        EXPECT_LE(heap.peakAbove(), png.size() + kSlack);
        EXPECT_LE(heap.nowAbove(), kSlack) << "after it";
    }
    {
        SCOPED_TRACE("read from a CF_DIBV5 alone");
        std::vector<std::uint8_t> block = cb::buildDibV5(pixels, kSide, kSide);
        testing::copyToClipboard({{cb::kCfDibV5, std::move(block)}});
        host::testing::HeapPeakWatch heap;
        EXPECT_GE(readBackRich(h, "dib", from), static_cast<long long>(pixels.size()));
        // The clipboard's block and the PNG made from it.
        EXPECT_LE(heap.peakAbove(), 2 * png.size() + kSlack);
        EXPECT_LE(heap.nowAbove(), kSlack) << "after it";
    }
}

}  // namespace
}  // namespace host
