#include "clipboard/redirect/clipboard_chunks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "clipboard/redirect/clipboard_codec.h"

namespace host {
namespace {

std::string clipboardChunksFailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Five chunks of item 0 (100 bytes each) and the item end, none acknowledged yet.
SendWindow fiveChunksAndAnEnd() {
    SendWindow window(32, 1048576);
    for (std::uint64_t end = 100; end <= 500; end += 100) window.addChunk(0, end, 100);
    window.addItemEnd(0);
    return window;
}

TEST(ClipboardSendWindow, AnAcknowledgementFreesItsUnitAndEveryOlderOne) {
    SendWindow window = fiveChunksAndAnEnd();
    const auto ack = [&](const std::string& members) {
        return clipboardChunksFailureOf([&] { applyTransferAck(window, "r-1", parseControlJson("{" + members + "}")); });
    };
    // The first chunk's start offset is not its end.
    EXPECT_EQ(ack(R"("type":"clipboard.chunk.ack","requestId":"r-1","index":0,"offset":0)"), "clipboard_unexpected_ack");
    EXPECT_EQ(window.units(), 6u);
    // The third chunk's end: the first three are free.
    EXPECT_EQ(ack(R"("type":"clipboard.chunk.ack","requestId":"r-1","index":0,"offset":300)"), "");
    EXPECT_EQ(window.units(), 3u);
    EXPECT_EQ(window.outstandingBytes(), 200u);
    // The same acknowledgement again matches nothing that is still listed.
    EXPECT_EQ(ack(R"("type":"clipboard.chunk.ack","requestId":"r-1","index":0,"offset":300)"), "clipboard_unexpected_ack");
    EXPECT_EQ(window.units(), 3u);
    // A fraction of the index is dropped; the item acknowledgement frees the rest.
    EXPECT_EQ(ack(R"("type":"clipboard.item.ack","requestId":"r-1","index":0.75)"), "");
    EXPECT_EQ(window.units(), 0u);
    EXPECT_EQ(window.outstandingBytes(), 0u);
}

TEST(ClipboardSendWindow, MalformedAnswersAreRefused) {
    struct Case {
        const char* name;
        std::string members;
        std::string failure;
    };
    const Case cases[] = {
        {"another request", R"("type":"clipboard.chunk.ack","requestId":"r-2","index":0,"offset":100)", kInvalidClipboardTransfer},
        {"negative index", R"("type":"clipboard.chunk.ack","requestId":"r-1","index":-1,"offset":100)", kInvalidClipboardTransfer},
        {"index as text", R"("type":"clipboard.chunk.ack","requestId":"r-1","index":"0","offset":100)", kInvalidClipboardTransfer},
        {"no offset", R"("type":"clipboard.chunk.ack","requestId":"r-1","index":0)", kInvalidClipboardTransfer},
        {"another type", R"("type":"clipboard.complete","requestId":"r-1","index":0)", kInvalidClipboardTransfer},
        {"an item end that was not sent", R"("type":"clipboard.item.ack","requestId":"r-1","index":1)", "clipboard_unexpected_ack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendWindow window = fiveChunksAndAnEnd();
        EXPECT_EQ(clipboardChunksFailureOf([&] { applyTransferAck(window, "r-1", parseControlJson("{" + c.members + "}")); }), c.failure);
        EXPECT_EQ(window.units(), 6u);
    }
}

TEST(ClipboardSendWindow, RoomByUnitsAndBytes) {
    SendWindow window(2, 1000);
    EXPECT_TRUE(window.roomForChunk(1000));
    EXPECT_FALSE(window.roomForChunk(1001));
    window.addChunk(0, 600, 600);
    EXPECT_FALSE(window.roomForChunk(401));
    EXPECT_EQ(clipboardChunksFailureOf([&] { window.addChunk(0, 1001, 401); }), "clipboard_window_full");
    window.addChunk(0, 1000, 400);
    EXPECT_FALSE(window.roomForItemEnd()) << "two units listed";
    EXPECT_EQ(clipboardChunksFailureOf([&] { window.addItemEnd(0); }), "clipboard_window_full");
    window.acknowledge(false, 0, 600);
    EXPECT_TRUE(window.roomForItemEnd());
}

}  // namespace
}  // namespace host
