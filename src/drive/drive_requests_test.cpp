#include "drive/drive_requests.h"

#include <gtest/gtest.h>

#include "drive/drive_open.h"

namespace host::drive {
namespace {

TEST(DriveRequests, RequestTexts) {
    struct Case {
        Request request;
        std::string text;
    };
    auto make = [](Op op) {
        Request r;
        r.op = op;
        r.share = "docs";
        r.path = "a/b";
        return r;
    };
    Request list = make(Op::List);
    list.cursor = 7;
    Request read = make(Op::Read);
    read.offset = 5000000000ull;
    read.length = 4096;
    Request create = make(Op::Create);
    create.dir = true;
    Request rename = make(Op::Rename);
    rename.to = "c\"d";
    rename.replace = true;
    Request touch = make(Op::Touch);
    touch.modified = 253402300799999;
    Request setSize = make(Op::SetSize);
    setSize.size = 12;
    const std::string head = R"({"type":"drive.request","id":9,"op":")";
    const Case cases[] = {
        {make(Op::Stat), head + R"(stat","share":"docs","path":"a/b"})"},
        {list, head + R"(list","share":"docs","path":"a/b","cursor":7})"},
        {read, head + R"(read","share":"docs","path":"a/b","offset":5000000000,"length":4096})"},
        {create, head + R"(create","share":"docs","path":"a/b","dir":true,"truncate":false})"},
        {rename, head + R"(rename","share":"docs","path":"a/b","to":"c\"d","replace":true})"},
        {make(Op::Delete), head + R"(delete","share":"docs","path":"a/b"})"},
        {touch, head + R"(touch","share":"docs","path":"a/b","modified":253402300799999})"},
        {setSize, head + R"(setsize","share":"docs","path":"a/b","size":12})"},
        {make(Op::Flush), head + R"(flush","share":"docs","path":"a/b"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatDriveRequest(9, c.request), c.text);
    }
}

TEST(DriveRequests, WriteFrameLayout) {
    Request write;
    write.op = Op::Write;
    write.share = "s";
    write.offset = 0;
    write.truncate = true;
    write.data = {0xAA, 0xBB};
    // {"op":"write","share":"s","path":"","offset":0,"truncate":true} is 63 bytes; a path of 37
    // more makes the header 100 bytes.
    write.path = std::string(37, 'p');
    const std::vector<std::uint8_t> frame = formatWriteFrame(0x01020304, write);
    ASSERT_EQ(frame.size(), 7u + 100u + 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 7),
              (std::vector<std::uint8_t>{2, 4, 3, 2, 1, 100, 0}));
    EXPECT_EQ(std::string(frame.begin() + 7, frame.begin() + 107),
              R"({"op":"write","share":"s","path":")" + std::string(37, 'p') + R"(","offset":0,"truncate":true})");
    EXPECT_EQ(frame[107], 0xAA);
    EXPECT_EQ(frame[108], 0xBB);
}

TEST(DriveRequests, EntryBounds) {
    struct Case {
        const char* json;
        bool root;
        bool valid;
    };
    const Case cases[] = {
        {R"({"name":"a.txt","dir":false,"size":9007199254740991,"modified":0,"created":253402300799999,"readOnly":true})", false, true},
        {R"({"name":"a.txt","dir":false,"size":9007199254740992,"modified":0,"created":0,"readOnly":true})", false, false},
        {R"({"name":"d","dir":true,"size":1,"modified":0,"created":0,"readOnly":false})", false, false},
        {R"({"name":"a","dir":false,"size":0,"modified":253402300800000,"created":0,"readOnly":false})", false, false},
        {R"({"name":"a","dir":false,"size":0.5,"modified":0,"created":0,"readOnly":false})", false, false},
        {R"({"name":"a","dir":false,"size":0,"modified":0,"readOnly":false})", false, false},
        {R"({"name":"a","dir":false,"size":0,"modified":0,"created":0,"readOnly":false,"extra":1})", false, false},
        {R"({"name":"CON","dir":false,"size":0,"modified":0,"created":0,"readOnly":false})", false, false},
        {R"({"name":"","dir":false,"size":0,"modified":0,"created":0,"readOnly":false})", false, false},
        {R"({"name":"","dir":true,"size":0,"modified":0,"created":0,"readOnly":false,"space":{"free":5,"total":5}})", true, true},
        {R"({"name":"","dir":true,"size":0,"modified":0,"created":0,"readOnly":false,"space":{"free":10,"total":5}})", true, false},
        {R"({"name":"","dir":true,"size":0,"modified":0,"created":0,"readOnly":false,"space":{"free":1,"total":5,"x":0}})", true, false},
        {R"({"name":"a","dir":true,"size":0,"modified":0,"created":0,"readOnly":false,"space":{"free":1,"total":5}})", false, false},
        {R"({"name":"x","dir":true,"size":0,"modified":0,"created":0,"readOnly":false})", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Entry entry;
        EXPECT_EQ(parseEntry(parseControlJson(c.json), c.root, entry), c.valid);
    }
    Entry root;
    ASSERT_TRUE(parseEntry(parseControlJson(R"({"name":"","dir":true,"size":0,"modified":7,"created":3,"readOnly":false,"space":{"free":1,"total":5}})"), true, root));
    EXPECT_TRUE(root.hasSpace);
    EXPECT_EQ(root.free, 1u);
    EXPECT_EQ(root.total, 5u);
    EXPECT_EQ(root.modified, 7);
}

TEST(DriveRequests, ResponsesAgainstTheirRequest) {
    struct Case {
        const char* json;
        PendingShape shape;
        bool valid;
    };
    const char* entry = R"({"name":"f","dir":false,"size":1,"modified":0,"created":0,"readOnly":false})";
    std::string entries256 = "[";
    for (int i = 0; i < 256; ++i) entries256 += std::string(i ? "," : "") + entry;
    const std::string list256 = R"({"type":"drive.response","id":1,"ok":true,"entries":)" + entries256 + "]}";
    const std::string list257 = R"({"type":"drive.response","id":1,"ok":true,"entries":)" + entries256 + "," + entry + "]}";
    const PendingShape stat{Op::Stat, 0, 0, false};
    const PendingShape list{Op::List, 0, 4, false};
    const Case cases[] = {
        {R"({"type":"drive.response","id":1,"ok":false,"error":"drive_not_found"})", stat, true},
        {R"({"type":"drive.response","id":1,"ok":false,"error":"drive_timeout"})", stat, false},
        {R"({"type":"drive.response","id":1,"ok":true})", {Op::Read, 10, 0, false}, false},
        {R"({"type":"drive.response","id":1,"ok":true})", {Op::Flush, 0, 0, false}, true},
        {R"({"type":"drive.response","id":1})", stat, false},
        {list256.c_str(), list, true},
        {list257.c_str(), list, false},
        {R"({"type":"drive.response","id":1,"ok":true,"entries":[],"next":4})", list, false},
        {R"({"type":"drive.response","id":1,"ok":true,"entries":[],"next":5})", list, true},
        {R"({"type":"drive.response","id":1,"ok":true,"entries":[],"next":null})", list, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.json).substr(0, 80));
        Result result;
        EXPECT_EQ(readDriveResponse(parseControlJson(c.json), c.shape, result), c.valid);
    }
}

// A client's folder may hold names Windows cannot take; each is left out of its page alone, the
// rest of the page stands. An entry broken in any other way still refuses the whole reply.
TEST(DriveRequests, ListedNamesWindowsCannotTakeAreLeftOut) {
    const auto entry = [](const std::string& name, const std::string& size = "1") {
        return R"({"name":)" + jsonQuote(name) + R"(,"dir":false,"size":)" + size +
               R"(,"modified":0,"created":0,"readOnly":false})";
    };
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        bool valid;
        std::vector<std::string> kept;
        std::uint32_t skipped;
    };
    const Case cases[] = {
        {"odd names beside valid ones",
         {entry("a.txt"), entry("meeting 10:30.txt"), entry("a:b.txt"), entry("CON"), entry("q?.txt"),
          entry("trailing."), entry("lpt1.log"), entry("b.txt")},
         true, {"a.txt", "b.txt"}, 6},
        {"a page of odd names only", {entry("x|y"), entry("tab	here")}, true, {}, 2},
        {"no name at all", {entry("")}, true, {}, 1},
        {"an odd name on an entry broken otherwise", {entry("a.txt"), entry("CON", "0.5")}, false, {}, 0},
        {"a valid name on an entry broken otherwise", {entry("b.txt", "-1")}, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string entries;
        for (const std::string& e : c.entries) entries += (entries.empty() ? "" : ",") + e;
        const std::string reply = R"({"type":"drive.response","id":1,"ok":true,"entries":[)" + entries + R"(],"next":300})";
        Result result;
        ASSERT_EQ(readDriveResponse(parseControlJson(reply), PendingShape{Op::List, 0, 0, false}, result), c.valid);
        if (!c.valid) continue;
        std::vector<std::string> kept;
        for (const Entry& e : result.entries) kept.push_back(e.name);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(result.skipped, c.skipped);
        EXPECT_EQ(result.next, std::optional<std::uint32_t>(300));
    }
    // A stat names the file the host asked for: its name is still checked whole.
    Result stat;
    EXPECT_FALSE(readDriveResponse(parseControlJson(R"({"type":"drive.response","id":1,"ok":true,"entry":)" + entry("CON") + "}"),
                                   PendingShape{Op::Stat, 0, 0, false}, stat));
}

TEST(DriveOpen, MessagesAndAnswers) {
    struct Case {
        const char* json;
        bool valid;
    };
    const Case cases[] = {
        {R"({"type":"drive.open","id":5,"share":"docs"})", true},
        {R"({"type":"drive.open","id":4294967295,"share":"docs"})", true},
        {R"({"type":"drive.open","id":0,"share":"docs"})", false},
        {R"({"type":"drive.open","id":1.5,"share":"docs"})", false},
        {R"({"type":"drive.open","id":1,"share":"docs","x":1})", false},
        {R"({"type":"drive.open","id":1,"share":"a b"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::uint32_t id = 0;
        std::string share;
        EXPECT_EQ(parseDriveOpen(parseControlJson(c.json), id, share), c.valid);
    }
    EXPECT_EQ(formatDriveOpened(5, "docs", ""), R"({"type":"drive.opened","id":5,"share":"docs","ok":true})");
    EXPECT_EQ(formatDriveOpened(5, "docs", "drive_busy"),
              R"({"type":"drive.opened","id":5,"share":"docs","ok":false,"error":"drive_busy"})");
    EXPECT_EQ(formatDriveOpened(5, "docs", "shell refused"),
              R"({"type":"drive.opened","id":5,"share":"docs","ok":false,"error":"drive_open_failed"})");
}

}  // namespace
}  // namespace host::drive
