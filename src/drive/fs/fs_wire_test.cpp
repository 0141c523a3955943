// Also in the Windows build: the helper speaks these frames as a Windows program.
#include "drive/fs/fs_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/text/json.h"

namespace host::drive::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian by hand, so the layout is checked against the table and not against encodeFrame.
void le32(Bytes& out, std::uint32_t v) {
    // Least significant byte first: 0x01020304 goes out as 4, 3, 2, 1.
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
    out.push_back((v >> 16) & 0xff);
    out.push_back((v >> 24) & 0xff);
}

// Builds a frame from its parts without checking that they agree, so a case can claim one length
// and carry another. On the wire come the 4-byte length, the kind, the 4-byte id, the 4-byte text
// length and the body. An honest length is 9 + bodyBytes: it counts the kind, the id and the text
// length (1 + 4 + 4), but not its own four bytes.
Bytes rawFrame(std::uint32_t length, std::uint8_t kind, std::uint32_t id, std::uint32_t textLength,
               std::size_t bodyBytes) {
    Bytes out;
    le32(out, length);
    out.push_back(kind);
    le32(out, id);
    le32(out, textLength);
    // The filler is not JSON, so a case that passes also shows that readFrame takes the text as
    // plain bytes and leaves parsing to others.
    out.resize(out.size() + bodyBytes, 'x');
    return out;
}

// Hands out the bytes in pieces of at most `step`, like a pipe.
struct Source {
    Bytes bytes;
    // Three bytes per read splits the 4-byte length field over two reads, so a reader that expects
    // a whole field at once fails here.
    std::size_t step = 3;
    std::size_t at = 0;
    // The returned function points back at this object, which must stay in place while it is used.
    // The position lives in the Source and not in the function, so a second fn() goes on where the
    // first one stopped.
    ReadFn fn() {
        return [this](std::uint8_t* buffer, std::size_t capacity) {
            // Once the bytes are used up this is 0, which readFrame takes as the end of the
            // stream.
            const std::size_t n = std::min({capacity, step, bytes.size() - at});
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buffer);
            at += n;
            return n;
        };
    }
};

TEST(DriveFsWire, EncodedLayoutMatchesTheTableAndReadsBackInPieces) {
    Frame frame;
    frame.kind = kRequest;
    frame.id = 0x01020304;
    frame.text = "{}";
    frame.data = {0xAA, 0xBB, 0xCC};
    // 14 is 9 for the kind, id and text length, plus 2 bytes of text and 3 of data. The data has
    // no length of its own: it is what remains after the text, 14 - 9 - 2 = 3.
    const Bytes expected = {14, 0, 0, 0, 1, 4, 3, 2, 1, 2, 0, 0, 0, '{', '}', 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(encodeFrame(frame), expected);

    Source source{expected};
    Frame read;
    read.data = {9, 9, 9, 9, 9, 9};  // reused buffers lose their old contents
    ASSERT_TRUE(readFrame(source.fn(), read));
    EXPECT_EQ(read.kind, kRequest);
    EXPECT_EQ(read.id, 0x01020304u);
    EXPECT_EQ(read.text, "{}");
    EXPECT_EQ(read.data, frame.data);
    EXPECT_FALSE(readFrame(source.fn(), read)) << "a read of nothing ends the stream";
}

TEST(DriveFsWire, FrameBoundsEndTheStream) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    // The length L may run from 9 to 2097152 and the text length n from 0 to 131072, and each
    // limit is tried on both sides except n's lower one. In "9 + n past L" the text would need 9 +
    // 4 = 13 while L is 12. "Cut short in the body" promises 20 - 9 = 11 body bytes and delivers
    // 5. The kinds just outside 1 to 3 are refused as well.
    const Case cases[] = {
        {"L 8", rawFrame(8, 3, 0, 0, 0), false},
        {"L 9, n 0", rawFrame(9, 3, 0, 0, 0), true},
        {"L at the limit", rawFrame(2097152, 2, 7, 0, 2097152 - 9), true},
        {"L 2097153", rawFrame(2097153, 2, 7, 0, 2097153 - 9), false},
        {"n 131072", rawFrame(9 + 131072, 3, 0, 131072, 131072), true},
        {"n 131073", rawFrame(9 + 131073, 3, 0, 131073, 131073), false},
        {"9 + n past L", rawFrame(12, 3, 0, 4, 3), false},
        {"kind 0", rawFrame(9, 0, 0, 0, 0), false},
        {"kind 4", rawFrame(9, 4, 0, 0, 0), false},
        {"cut short in the body", rawFrame(20, 1, 1, 2, 5), false},
        {"cut short in the length", Bytes{9, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Larger pieces than the default, since the 2 MiB case would take about 700,000 reads at
        // three bytes each.
        Source source{c.bytes, 65536};
        Frame frame;
        EXPECT_EQ(readFrame(source.fn(), frame), c.ok);
    }
}

TEST(DriveFsWire, RequestTextsPerOperation) {
    struct Case {
        Request request;
        std::string text;
        Bytes data;
    };
    // Fields a case does not set keep their defaults, so the expected texts also show which of
    // those are written out, such as "offset":0 for a write, and that fields foreign to an
    // operation stay away.
    auto make = [](Op op, std::string path) {
        Request r;
        r.op = op;
        r.share = "s1";
        r.path = std::move(path);
        return r;
    };
    std::vector<Case> cases;
    cases.push_back({make(Op::Stat, ""), R"({"op":"stat","share":"s1","path":""})", {}});
    Request list = make(Op::List, "a");
    // The largest 32-bit value must come out unsigned and in plain digits.
    list.cursor = 4294967295u;
    cases.push_back({list, R"({"op":"list","share":"s1","path":"a","cursor":4294967295})", {}});
    Request read = make(Op::Read, "a/b");
    // 2^53 - 1, the top of the range in which a double holds each integer exactly; the text must
    // show it digit for digit, without rounding or an exponent.
    read.offset = 9007199254740991ull;
    read.length = 262144;
    cases.push_back({read, R"({"op":"read","share":"s1","path":"a/b","offset":9007199254740991,"length":262144})", {}});
    Request write = make(Op::Write, "f");
    write.truncate = true;
    // The payload travels in the frame's data part, and the text says nothing of it or its size.
    write.data = {1, 2};
    cases.push_back({write, R"({"op":"write","share":"s1","path":"f","offset":0,"truncate":true})", {1, 2}});
    Request create = make(Op::Create, "d");
    create.dir = true;
    cases.push_back({create, R"({"op":"create","share":"s1","path":"d","dir":true,"truncate":false})", {}});
    // The quote in the path has to be escaped, or it would end the JSON string early.
    Request rename = make(Op::Rename, "a\"q");
    rename.to = "b";
    rename.replace = true;
    cases.push_back({rename, R"({"op":"rename","share":"s1","path":"a\"q","to":"b","replace":true})", {}});
    Request touch = make(Op::Touch, "f");
    // A time may be negative, so the sign must survive.
    touch.modified = -5;
    cases.push_back({touch, R"({"op":"touch","share":"s1","path":"f","modified":-5})", {}});
    Request setsize = make(Op::SetSize, "f");
    setsize.size = 12;
    cases.push_back({setsize, R"({"op":"setsize","share":"s1","path":"f","size":12})", {}});
    cases.push_back({make(Op::Delete, "f"), R"({"op":"delete","share":"s1","path":"f"})", {}});
    cases.push_back({make(Op::Flush, ""), R"({"op":"flush","share":"s1","path":""})", {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Frame frame = encodeRequestFrame(42, c.request);
        EXPECT_EQ(frame.kind, kRequest);
        EXPECT_EQ(frame.id, 42u);
        EXPECT_EQ(frame.text, c.text);
        EXPECT_EQ(frame.data, c.data);
    }
}

TEST(DriveFsWire, ResponseTextsAndTheirReading) {
    Result root;
    // With hasSpace set the entry's array grows from six values to nine: true, 5 and 9 follow the
    // usual six.
    root.entry.hasSpace = true;
    root.entry.free = 5;
    root.entry.total = 9;
    // An entry whose sole difference from the default is readOnly is left out of the text, so the
    // flag does not survive the trip. That is why the loop below does not compare entry; the
    // root's entry gets its own check after it.
    Result readOnlyOnly;
    readOnlyOnly.entry.readOnly = true;
    Result page;
    page.entries.push_back(Entry{"a", false, 3, 1, 2, true});
    page.entries.push_back(Entry{"d", true, 0, 0, 0, false});
    page.next = 7;
    Result failed;
    failed.error = "drive_not_found";
    // This byte must not show up in the text, which for a failure holds the error alone.
    failed.data = {1};
    struct Case {
        const Result* result;
        std::string text;
    };
    const Case cases[] = {
        {&root, R"({"ok":true,"entry":["",false,0,0,0,false,true,5,9]})"},
        {&readOnlyOnly, R"({"ok":true})"},
        {&page, R"({"ok":true,"entries":[["a",false,3,1,2,true],["d",true,0,0,0,false]],"next":7})"},
        {&failed, R"({"error":"drive_not_found"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatResponseText(*c.result), c.text);
        Frame frame;
        frame.kind = kResponse;
        frame.text = c.text;
        // Success and failure get the same data, so the checks below show that parseResponse keeps
        // it in one case and drops it in the other.
        frame.data = {7, 7};
        Result back;
        ASSERT_TRUE(parseResponse(frame, back));
        EXPECT_EQ(back.error, c.result->error);
        if (c.result->error.empty()) {
            EXPECT_EQ(back.entries, c.result->entries);
            EXPECT_EQ(back.next, c.result->next);
            EXPECT_EQ(back.data, frame.data);
        } else {
            EXPECT_TRUE(back.data.empty()) << "a failure's data is ignored";
        }
    }
    Frame frame;
    frame.kind = kResponse;
    frame.text = formatResponseText(root);
    Result back;
    ASSERT_TRUE(parseResponse(frame, back));
    EXPECT_EQ(back.entry, root.entry);
}

TEST(DriveFsWire, MalformedResponses) {
    struct Case {
        std::string text;
        bool ok;
    };
    // An entry's array must have the right number of values and the right types: five values are
    // refused, and so is the number 1 in the place of a boolean. Numbers are held to their range,
    // so next fails at -1 and at 4294967296, which is 2^32, and 2^53 is too large for an entry.
    // Yet a next given as a string, or an entry given as an object, does not spoil the response.
    // The last text is well-formed JSON refused at some 70,000 bytes, although a frame may carry
    // 131,072 bytes of text.
    const Case cases[] = {
        {R"({"ok":false})", false},
        {R"({"ok":true,"entries":[["a",false,0,0,0]]})", false},
        {R"({"ok":true,"next":-1})", false},
        {R"({"ok":true,"next":4294967296})", false},
        {R"({"ok":true,"next":"3"})", true},
        {R"({"ok":true,"entry":["a",false,9007199254740992,0,0,false]})", false},
        {R"({"ok":true,"entry":["a",false,0,253402300800000,0,false]})", false},
        {R"({"ok":true,"entry":["a",false,0,0,0,false,1,0,0]})", false},
        {R"({"ok":true,"entry":{"name":"a"}})", true},
        {R"({"error":""})", false},
        {"not json", false},
        {"{\"ok\":true,\"x\":\"" + std::string(70000, 'a') + "\"}", false},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters, so the long case does not flood a failure message.
        SCOPED_TRACE(c.text.substr(0, 60));
        Frame frame;
        frame.kind = kResponse;
        frame.text = c.text;
        Result result;
        EXPECT_EQ(parseResponse(frame, result), c.ok);
    }
    // The text would pass in a response frame, so the refusal comes from the kind alone.
    Frame control = controlFrame(R"({"ok":true})");
    Result result;
    EXPECT_FALSE(parseResponse(control, result)) << "only a response frame is a response";
    EXPECT_EQ(control.kind, kControl);
    EXPECT_EQ(control.id, 0u);
}

}  // namespace
}  // namespace host::drive::wire
