#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <tuple>

#include "drive/drive_testing.h"
#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "drive/webdav/dav_text.h"

namespace host::drive::webdav {
namespace {

using testing::Answer;
using testing::FakeDrive;
using testing::ScriptedSocket;

const std::string kDavServerToken = "Zorvane-" + std::string(43, 'B');
const std::string kReadOnlyToken = "Zorvane-" + std::string(43, 'R');
const std::string kShare = "/" + kDavServerToken;

// One connection served on the test's thread: the script goes in, the answers come out.
struct Served {
    std::string raw;
    std::vector<Answer> answers;
    std::vector<std::uint32_t> timeouts;
    bool closed = false;
};

Served serveScript(Backend& drive, const std::string& script, std::int64_t timeoutMs = 5000,
                   std::size_t piece = 65536, bool timeOutAtEnd = false, bool headOnly = false,
                   DriveEventSink events = {}, const std::function<void(LoopbackDavServer&)>& before = {}) {
    ScriptedSocket socket(script, piece, timeOutAtEnd);
    LoopbackDavServer server(drive, timeoutMs, socket.access(), sharedDavPlatformAccess(), sharedCryptoAccess(),
                             std::move(events));
    if (before) before(server);
    server.setShare(kDavServerToken, DavShare{"s1", false});
    server.setShare(kReadOnlyToken, DavShare{"s2", true});
    server.start();
    server.serve(7);
    Served out;
    out.raw = socket.sent();
    out.answers = testing::parseAnswers(out.raw, headOnly);
    out.timeouts = socket.receiveTimeouts();
    out.closed = socket.closed();
    return out;
}

std::string get(const std::string& path, const std::string& extra = {}, const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

TEST(DavServerGet, RangeTableOfAThousandByteFile) {
    struct Case {
        std::string range;  // empty: no header
        int status;
        std::string contentRange;
        std::size_t first;
        std::size_t length;
    };
    const Case cases[] = {
        {"", 200, "", 0, 1000},
        {"Range: \r\n", 200, "", 0, 1000},
        {"Range: items=0-1\r\n", 200, "", 0, 1000},
        {"Range: bytes=0-1,5-6\r\n", 200, "", 0, 1000},
        {"Range: bytes=5\r\n", 200, "", 0, 1000},
        {"Range: bytes=x-9\r\n", 200, "", 0, 1000},
        {"Range: bytes=-x\r\n", 200, "", 0, 1000},
        {"Range: bytes=0-1234567890123456789\r\n", 200, "", 0, 1000},
        {"Range: bytes=0-499\r\n", 206, "bytes 0-499/1000", 0, 500},
        {"Range: BYTES=500-\r\n", 206, "bytes 500-999/1000", 500, 500},
        {"Range: bytes=-200\r\n", 206, "bytes 800-999/1000", 800, 200},
        {"Range: bytes=-5000\r\n", 206, "bytes 0-999/1000", 0, 1000},
        {"Range: bytes=900-2000\r\n", 206, "bytes 900-999/1000", 900, 100},
        {"Range: bytes=0-\r\n", 206, "bytes 0-999/1000", 0, 1000},
        {"Range: bytes=1000-\r\n", 416, "bytes */1000", 0, 0},
        {"Range: bytes=500-400\r\n", 416, "bytes */1000", 0, 0},
        {"Range: bytes=-0\r\n", 416, "bytes */1000", 0, 0},
    };
    const std::string file = pattern(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        FakeDrive drive;
        drive.put("f.bin", file, 1700000000000);
        const Served s = serveScript(drive, get(kShare + "/f.bin", c.range));
        ASSERT_EQ(s.answers.size(), 1u);
        const Answer& a = s.answers[0];
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.headers.count("content-range") ? a.headers.at("content-range") : "", c.contentRange);
        if (c.status == 416) {
            EXPECT_EQ(a.headers.at("content-length"), "0");
            continue;
        }
        EXPECT_EQ(a.body, file.substr(c.first, c.length));
        EXPECT_EQ(a.headers.at("etag"), "\"3e8-18bcfe56800\"");
        EXPECT_EQ(a.headers.at("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
        EXPECT_EQ(a.headers.at("accept-ranges"), "bytes");
    }
}

TEST(DavServerGet, EmptyFileRefusesEveryRangeAndReadsNothing) {
    for (const char* range : {"bytes=0-", "bytes=0-5", "bytes=-5"}) {
        SCOPED_TRACE(range);
        FakeDrive drive;
        drive.put("e", "");
        const Served s = serveScript(drive, get(kShare + "/e", std::string("Range: ") + range + "\r\n"));
        ASSERT_EQ(s.answers.size(), 1u);
        EXPECT_EQ(s.answers[0].status, 416);
        EXPECT_EQ(s.answers[0].headers.at("content-range"), "bytes */0");
    }
    FakeDrive drive;
    drive.put("e", "");
    const Served s = serveScript(drive, get(kShare + "/e"));
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].status, 200);
    EXPECT_EQ(s.answers[0].headers.at("content-length"), "0");
    EXPECT_EQ(drive.ops(), std::vector<Op>{Op::Stat});
}

TEST(DavServerGet, HeadCarriesGetsHeaders) {
    FakeDrive drive;
    drive.put("f", pattern(1000), 5);
    const Served s = serveScript(drive, get(kShare + "/f", "Range: bytes=0-499\r\n", "HEAD"), 5000, 65536, false, true);
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].status, 206);
    EXPECT_EQ(s.answers[0].headers.at("content-length"), "500");
    EXPECT_EQ(s.answers[0].headers.at("content-range"), "bytes 0-499/1000");
    EXPECT_EQ(s.raw.substr(s.raw.find("\r\n\r\n") + 4), "");
    EXPECT_EQ(drive.ops(), std::vector<Op>{Op::Stat});
}

TEST(DavServerGet, MillionBytesGoAsFourReadsAllSentBeforeTheFirstIsAwaited) {
    FakeDrive drive;
    const std::string file = pattern(1000000);
    drive.put("big", file);
    // The fake answers no read until four are outstanding: a server that awaited the first read
    // before sending the fourth would time out here.
    drive.holdReadsUntil(4);
    const Served s = serveScript(drive, get(kShare + "/big"), 3000);
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].status, 200);
    EXPECT_TRUE(s.answers[0].body == file);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;
    for (const FakeDrive::Seen& seen : drive.seen()) {
        if (seen.op == Op::Read) reads.emplace_back(seen.offset, seen.length);
    }
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {
        {0, 262144}, {262144, 262144}, {524288, 262144}, {786432, 213568}};
    EXPECT_EQ(reads, expected);
}

TEST(DavServerGet, ShortReadClosesAfterTheBytesAlreadySent) {
    FakeDrive drive;
    drive.put("big", pattern(600000));
    drive.shortenReads(1);
    // A second request follows on the same connection; it must never be answered.
    const Served s = serveScript(drive, get(kShare + "/big") + get(kShare + "/big"));
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].status, 200);
    EXPECT_EQ(s.answers[0].headers.at("content-length"), "600000");
    EXPECT_EQ(s.answers[0].body.size(), 0u);  // the first read already came back short
    EXPECT_TRUE(s.closed);
}

TEST(DavServerCalls, UnansweredRequestGivesDriveTimeoutAfterTheTimeOutAndNoLater) {
    FakeDrive drive;
    drive.put("f", "x");
    drive.neverAnswer(Op::Stat);
    const auto begin = std::chrono::steady_clock::now();
    const Served s = serveScript(drive, get(kShare + "/f"), 300);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].status, 504);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(300) + std::chrono::seconds(10));
}

TEST(DavServerCalls, AbandonedRequestIsUnavailable) {
    struct Abandoning : Backend {
        std::future<Result> call(Request) override {
            std::promise<Result> p;
            return p.get_future();  // broken at once: the table dropped the request
        }
    } drive;
    ScriptedSocket socket(get(kShare + "/f"));
    LoopbackDavServer server(drive, 5000, socket.access());
    server.setShare(kDavServerToken, DavShare{"s1", false});
    server.start();
    server.serve(7);
    const std::vector<Answer> answers = testing::parseAnswers(socket.sent());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 503);
}

std::string put(const std::string& path, const std::string& headers, const std::string& body) {
    return "PUT " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n" + body;
}

std::string chunked(const std::string& data, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::string part = data.substr(at, piece);
        out += hexNumber(part.size()) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\nX-Trailer: ignored\r\n\r\n";
}

std::string method(const std::string& name, const std::string& path, const std::string& headers = {},
                   const std::string& body = {}) {
    return name + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(DavServerPut, ChunkedUploadWritesThreePiecesAndOnlyTheFirstTruncates) {
    FakeDrive drive;
    drive.put("up.bin", "old contents that are longer than nothing");
    const std::string data = pattern(600000);
    const Served s = serveScript(drive, put(kShare + "/up.bin", "Transfer-Encoding: chunked\r\n", chunked(data, 10000)),
                                 5000, 7000);
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].status, 204);
    std::vector<std::tuple<std::uint64_t, std::size_t, bool>> writes;
    for (const FakeDrive::Seen& seen : drive.seen()) {
        if (seen.op == Op::Write) writes.emplace_back(seen.offset, seen.dataSize, seen.truncate);
    }
    const std::vector<std::tuple<std::uint64_t, std::size_t, bool>> expected = {
        {0, 262144, true}, {262144, 262144, false}, {524288, 75712, false}};
    EXPECT_EQ(writes, expected);
    EXPECT_TRUE(drive.node("up.bin")->bytes == data);
}

TEST(DavServerPut, EmptyBodyCreatesAndAnswersByExistence) {
    FakeDrive drive;
    drive.put("old", "xyz");
    const Served s = serveScript(drive, put(kShare + "/new", "Content-Length: 0\r\n", "") +
                                            put(kShare + "/old", "Content-Length: 0\r\n", ""));
    ASSERT_EQ(s.answers.size(), 2u);
    EXPECT_EQ(s.answers[0].status, 201);
    EXPECT_EQ(s.answers[1].status, 204);
    EXPECT_EQ(drive.node("old")->bytes, "");
    EXPECT_EQ(drive.ops(), (std::vector<Op>{Op::Stat, Op::Create, Op::Stat, Op::Create}));
}

TEST(DavServerPut, ContinueOnlyForTheExactExpectation) {
    struct Case {
        const char* expect;
        bool interim;
    };
    for (const Case& c : {Case{"100-Continue", true}, Case{"100-continue", true}, Case{"200-ok", false}}) {
        SCOPED_TRACE(c.expect);
        FakeDrive drive;
        const Served s = serveScript(drive, put(kShare + "/f", std::string("Expect: ") + c.expect +
                                                                   "\r\nContent-Length: 3\r\n", "abc"));
        EXPECT_EQ(s.raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0, c.interim);
        ASSERT_EQ(s.answers.size(), 1u);
        EXPECT_EQ(s.answers[0].status, 201);
    }
}

TEST(DavServerPut, ChunkSizeLines) {
    struct Case {
        std::string body;
        bool accepted;
    };
    const std::string data26(26, 'z');
    const Case cases[] = {
        {"1A;name=value\r\n" + data26 + "\r\n0\r\n\r\n", true},
        {"1a\r\n" + data26 + "\r\n0\r\n\r\n", true},
        {"1 A\r\n" + data26 + "\r\n0\r\n\r\n", false},
        {"0x1A\r\n" + data26 + "\r\n0\r\n\r\n", false},
        {"00000000001A0\r\n" + data26 + "\r\n0\r\n\r\n", false},
        {"1A\r\n" + data26 + "XX0\r\n\r\n", false},
        {"1A\r\n" + data26 + "\r\n0\r\n", false},  // no empty line after the last chunk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 16));
        FakeDrive drive;
        const Served s = serveScript(drive, put(kShare + "/f", "Transfer-Encoding: chunked\r\n", c.body));
        if (c.accepted) {
            ASSERT_EQ(s.answers.size(), 1u);
            EXPECT_EQ(s.answers[0].status, 201);
            EXPECT_EQ(drive.node("f")->bytes, data26);
        } else {
            EXPECT_EQ(s.raw, "");  // closed without an answer
        }
    }
}

TEST(DavServerPut, LengthLimitsAndRefusals) {
    struct Case {
        std::string request;
        int status;  // 0: no answer (the upload started and the body never came)
    };
    const Case cases[] = {
        {put(kShare + "/f", "Content-Length: 1099511627776\r\n", ""), 0},
        {put(kShare + "/f", "Content-Length: 1099511627777\r\n", ""), 413},
        {put(kShare + "/f", "", ""), 411},
        {put(kShare, "Content-Length: 0\r\n", ""), 405},
        {put(kShare + "/dir", "Content-Length: 0\r\n", ""), 405},
        {put("/" + kReadOnlyToken + "/f", "Content-Length: 0\r\n", ""), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 90));
        FakeDrive drive;
        drive.mkdir("dir");
        const Served s = serveScript(drive, c.request + get(kShare + "/dir"));
        if (c.status == 0) {
            EXPECT_EQ(s.raw, "");
            continue;
        }
        // Every refusal of PUT closes the connection: the GET behind it gets no answer.
        ASSERT_EQ(s.answers.size(), 1u);
        EXPECT_EQ(s.answers[0].status, c.status);
        EXPECT_EQ(s.answers[0].headers.at("connection"), "close");
    }
}

// The temporary name beside the target is longer than a short target name: near the drive's path
// limit it cannot be made, and the upload is refused before a write, the file left as it was.
TEST(DavServerPut, TargetWithNoRoomForItsTemporaryNameIsRefusedBeforeAnyWrite) {
    FakeDrive drive;
    const std::string folder(250, 'f');
    const std::string path = folder + "/" + folder + "/" + folder + "/" + folder + "/a.txt";  // 1009 units
    drive.mkdir(folder);
    drive.mkdir(folder + "/" + folder);
    drive.mkdir(folder + "/" + folder + "/" + folder);
    drive.mkdir(folder + "/" + folder + "/" + folder + "/" + folder);
    drive.put(path, "keep");
    const Served s = serveScript(drive, put(kShare + "/" + path, "Content-Length: 3\r\n", "new"));
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].status, 400);
    EXPECT_EQ(drive.ops(), std::vector<Op>{Op::Stat});
    EXPECT_EQ(drive.node(path)->bytes, "keep");
}

// Temporary upload names left in the fake drive.
std::vector<std::string> uploadNamesIn(FakeDrive& drive) {
    std::vector<std::string> found;
    for (const std::string& path : drive.paths())
        if (isUploadName(path.substr(path.rfind('/') + 1))) found.push_back(path);
    return found;
}

// The WebClient saves by PUT: an upload cut anywhere (the peer gone mid-body) must leave the file
// it would replace as it was, and take its temporary name away again.
TEST(DavServerPut, CutUploadLeavesTheOriginalAndNoTemporaryName) {
    const std::string original = pattern(5000);
    const std::string data = std::string(600000, 'n');
    struct Case {
        const char* name;
        std::string request;
        bool wrote;  // a first piece was whole, so a temporary file was written
    };
    const std::string head = "Content-Length: " + std::to_string(data.size()) + "\r\n";
    const Case cases[] = {
        {"no body byte", put(kShare + "/up.bin", head, ""), false},
        {"1000 bytes", put(kShare + "/up.bin", head, data.substr(0, 1000)), false},
        {"one piece exactly", put(kShare + "/up.bin", head, data.substr(0, 262144)), true},
        {"one piece and a byte", put(kShare + "/up.bin", head, data.substr(0, 262145)), true},
        {"two pieces and some", put(kShare + "/up.bin", head, data.substr(0, 524388)), true},
        {"all but the last byte", put(kShare + "/up.bin", head, data.substr(0, 599999)), true},
        {"chunked, cut inside a chunk",
         put(kShare + "/up.bin", "Transfer-Encoding: chunked\r\n", chunked(data, 100000).substr(0, 400000)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDrive drive;
        drive.put("up.bin", original);
        const Served s = serveScript(drive, c.request);
        EXPECT_EQ(s.raw, "") << "a cut upload gets no answer";
        ASSERT_TRUE(drive.node("up.bin").has_value());
        EXPECT_TRUE(drive.node("up.bin")->bytes == original) << drive.node("up.bin")->bytes.size() << " bytes left";
        EXPECT_EQ(uploadNamesIn(drive), std::vector<std::string>{});
        std::size_t targetWrites = 0, uploadWrites = 0, deletes = 0;
        for (const FakeDrive::Seen& seen : drive.seen()) {
            if (seen.op == Op::Write) ++(seen.path == "up.bin" ? targetWrites : uploadWrites);
            if (seen.op == Op::Delete && isUploadName(seen.path)) ++deletes;
            EXPECT_NE(seen.op, Op::Rename);
        }
        EXPECT_EQ(targetWrites, 0u);
        EXPECT_EQ(uploadWrites != 0, c.wrote);
        EXPECT_EQ(deletes, c.wrote ? 1u : 0u);
    }
}

TEST(DavServerPut, WholeUploadMovesOverItsTargetInOneStep) {
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "replacing" : "new");
        FakeDrive drive;
        drive.mkdir("sub");
        if (existed) drive.put("sub/up.bin", pattern(5000));
        const std::string data = pattern(600000).substr(0, 600000);
        const Served s = serveScript(drive, put(kShare + "/sub/up.bin", "Content-Length: 600000\r\n", data) +
                                                get(kShare + "/sub/up.bin"));
        ASSERT_EQ(s.answers.size(), 2u);
        EXPECT_EQ(s.answers[0].status, existed ? 204 : 201);
        EXPECT_TRUE(s.answers[1].body == data) << "the connection goes on, and reads the new content";
        EXPECT_EQ(uploadNamesIn(drive), std::vector<std::string>{});
        const std::vector<FakeDrive::Seen> seen = drive.seen();
        ASSERT_GE(seen.size(), 6u);
        const std::string temp = seen[1].path;
        EXPECT_EQ(temp.rfind("sub/", 0), 0u) << "in the target's folder: " << temp;
        EXPECT_TRUE(isUploadName(temp.substr(4))) << temp;
        std::vector<std::tuple<Op, std::string, std::uint64_t, bool>> writes;
        for (std::size_t i = 1; i < 4; ++i) writes.emplace_back(seen[i].op, seen[i].path, seen[i].offset, seen[i].truncate);
        EXPECT_EQ(writes, (std::vector<std::tuple<Op, std::string, std::uint64_t, bool>>{
                              {Op::Write, temp, 0, true}, {Op::Write, temp, 262144, false}, {Op::Write, temp, 524288, false}}));
        EXPECT_EQ(seen[4].op, Op::Flush);
        EXPECT_EQ(seen[4].path, temp);
        EXPECT_EQ(seen[5].op, Op::Rename);
        EXPECT_EQ(seen[5].path, temp);
        EXPECT_EQ(seen[5].to, "sub/up.bin");
        EXPECT_TRUE(seen[5].replace);
    }
}

TEST(DavServerPut, FailedWriteFlushOrMoveLeavesTheOriginal) {
    struct Case {
        const char* name;
        Op op;
        const char* error;
        int status;
    };
    const Case cases[] = {
        {"a later write", Op::Write, "drive_no_space", 507},
        {"the flush", Op::Flush, "drive_io_failed", 502},
        {"the move", Op::Rename, "drive_busy", 423},
    };
    // The fake's own answers, but for the last call of the op the case names.
    struct FailsLast : Backend {
        FakeDrive& drive;
        const Case& c;
        FailsLast(FakeDrive& d, const Case& k) : drive(d), c(k) {}
        std::future<Result> call(Request request) override {
            // Of three writes the second fails; flush and move come once.
            if (request.op == c.op && (c.op != Op::Write || request.offset == 262144)) {
                std::promise<Result> p;
                Result failed;
                failed.error = c.error;
                p.set_value(failed);
                return p.get_future();
            }
            return drive.call(std::move(request));
        }
    };
    const std::string original = pattern(5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDrive drive;
        drive.put("up.bin", original);
        FailsLast failing(drive, c);
        const Served s =
            serveScript(failing, put(kShare + "/up.bin", "Content-Length: 600000\r\n", std::string(600000, 'n')));
        ASSERT_EQ(s.answers.size(), 1u);
        EXPECT_EQ(s.answers[0].status, c.status);
        EXPECT_EQ(s.answers[0].headers.at("connection"), "close");
        EXPECT_TRUE(drive.node("up.bin")->bytes == original);
        EXPECT_EQ(uploadNamesIn(drive), std::vector<std::string>{});
    }
}

// A read-only file refuses a write; a move over it would not: refused before anything is written.
TEST(DavServerPut, ReadOnlyFileIsRefusedBeforeAnyWrite) {
    FakeDrive drive;
    drive.put("ro.txt", "keep");
    drive.setReadOnly("ro.txt", true);
    const Served s = serveScript(drive, put(kShare + "/ro.txt", "Content-Length: 3\r\n", "new"));
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].status, 403);
    EXPECT_EQ(drive.ops(), std::vector<Op>{Op::Stat});
    EXPECT_EQ(drive.node("ro.txt")->bytes, "keep");
}

// The session ends inside an upload (as when the host stops or crashes): the temporary file
// cannot be taken away then. The next session's listings of its folder never show it, and take it
// away once they have seen it unchanged for the leftovers' age by this host's clock, whatever the
// client's clock stamped on it (an hour back, or an hour ahead). Another host's upload into the
// same client folder, stamped 200 s back by a client clock behind, grows between the listings and
// stays until it has stood still as long; this session's own upload in progress and a name that
// only looks like ours stay.
TEST(DavServerPut, LeftoverIsSweptOnceListingsSawItUnchangedForTheAgeByThisHostsClock) {
    FakeDrive drive;
    drive.mkdir("dir");
    drive.put("dir/doc.txt", "original");
    struct EndsAfterFirstWrite : Backend {
        FakeDrive& drive;
        bool ended = false;
        explicit EndsAfterFirstWrite(FakeDrive& d) : drive(d) {}
        std::future<Result> call(Request request) override {
            if (ended) {
                std::promise<Result> p;
                Result gone;
                gone.error = "drive_unavailable";
                p.set_value(gone);
                return p.get_future();
            }
            ended = request.op == Op::Write;
            return drive.call(std::move(request));
        }
    } first(drive);
    const Served cut = serveScript(first, put(kShare + "/dir/doc.txt", "Content-Length: 600000\r\n", std::string(600000, 'n')));
    ASSERT_EQ(cut.answers.size(), 1u);
    EXPECT_EQ(cut.answers[0].status, 503);
    EXPECT_EQ(drive.node("dir/doc.txt")->bytes, "original");
    const std::vector<std::string> left = uploadNamesIn(drive);
    ASSERT_EQ(left.size(), 1u);

    const std::int64_t clientNow = 1767000000000;
    const std::string inProgress = "dir/.zorvane-upload-" + std::string(32, 'a') + ".tmp";
    const std::string growing = "dir/.zorvane-upload-" + std::string(32, 'b') + ".tmp";
    const std::string ahead = "dir/.zorvane-upload-" + std::string(32, 'c') + ".tmp";
    const std::string behind = "dir/.zorvane-upload-" + std::string(32, 'd') + ".tmp";
    drive.put(inProgress, "half", clientNow - 3600000);
    drive.put(growing, "another host's", clientNow - 200000);
    drive.put(ahead, "a crash's", clientNow + 3600000);
    drive.put(behind, "a crash's", clientNow - 3600000);
    drive.put("dir/.zorvane-upload-mine.tmp", "the user's own");
    // Each listing runs at its own time of this host's clock; the other host writes on before one.
    struct Listing {
        std::int64_t atMs;
        bool grows;
        std::vector<std::string> deleted;  // by this listing
    };
    const std::int64_t age = kUploadLeftoverAgeMs;
    // This host's clock reads as the client's does at the first listing; only its own passing counts.
    const std::vector<Listing> listings = {
        {clientNow, false, {}},
        {clientNow + age - 1, true, {}},
        {clientNow + age, false, {left[0], ahead, behind}},
        {clientNow + 2 * age - 2, false, {}},
        {clientNow + 2 * age - 1, false, {growing}},
    };
    struct Timed : Backend {
        FakeDrive& drive;
        const std::vector<Listing>& listings;
        std::atomic<std::int64_t> now{0};
        std::size_t next = 0;
        std::string bytes = "another host's";
        std::string growing;
        Timed(FakeDrive& d, const std::vector<Listing>& l, std::string g) : drive(d), listings(l), growing(std::move(g)) {}
        std::future<Result> call(Request request) override {
            if (request.op == Op::Stat && request.path == "dir" && next < listings.size()) {
                now = listings[next].atMs;
                if (listings[next].grows) drive.put(growing, bytes += " and more", listings[0].atMs - 199000);
                ++next;
            }
            return drive.call(std::move(request));
        }
    } timed(drive, listings, growing);
    ScriptedSocket socket([&] {
        std::string script;
        for (std::size_t i = 0; i < listings.size(); ++i) script += method("PROPFIND", kShare + "/dir", "Depth: 1\r\n");
        return script;
    }());
    DavListenerOptions options;
    options.uploadClockMs = [&] { return static_cast<std::uint64_t>(timed.now.load()); };
    LoopbackDavServer server(timed, 5000, options, socket.access());
    server.setShare(kDavServerToken, DavShare{"s1", false});
    server.start();
    server.beginUpload("s1", inProgress);
    const std::size_t before = drive.seen().size();
    server.serve(7);
    const std::vector<Answer> answers = testing::parseAnswers(socket.sent());
    ASSERT_EQ(answers.size(), listings.size());
    for (const Answer& a : answers) {
        EXPECT_EQ(a.status, 207);
        EXPECT_EQ(a.body.find(left[0].substr(4)), std::string::npos);
        for (char c : {'a', 'b', 'c', 'd'}) EXPECT_EQ(a.body.find(std::string(32, c)), std::string::npos) << c;
        EXPECT_NE(a.body.find("/dir/.zorvane-upload-mine.tmp</D:href>"), std::string::npos);
        EXPECT_NE(a.body.find("/dir/doc.txt</D:href>"), std::string::npos);
    }
    // The deletes of each listing come after its answer, before the next listing's stat.
    std::vector<std::vector<std::string>> deleted;
    const std::vector<FakeDrive::Seen> seen = drive.seen();
    for (std::size_t i = before; i < seen.size(); ++i) {
        if (seen[i].op == Op::Stat && seen[i].path == "dir") deleted.emplace_back();
        if (seen[i].op == Op::Delete) {
            ASSERT_FALSE(deleted.empty());
            deleted.back().push_back(seen[i].path);
        }
    }
    ASSERT_EQ(deleted.size(), listings.size());
    for (std::size_t i = 0; i < listings.size(); ++i) {
        SCOPED_TRACE(i);
        std::sort(deleted[i].begin(), deleted[i].end());
        std::vector<std::string> expected = listings[i].deleted;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(deleted[i], expected);
    }
    EXPECT_EQ(uploadNamesIn(drive), (std::vector<std::string>{inProgress}));
    EXPECT_TRUE(drive.node("dir/.zorvane-upload-mine.tmp").has_value());
    server.stop();
}

TEST(DavServerHeads, BadHeadsAreAnsweredOrDropped) {
    struct Case {
        std::string script;
        int status;  // 0: closed without a byte
    };
    std::string manyNames;
    for (int i = 0; i < 101; ++i) manyNames += "X-" + std::to_string(i) + ": v\r\n";
    const Case cases[] = {
        {"GET /" + std::string(8193 - 14, 'a') + " HTTP/1.1\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(16384, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\n" + manyNames + "\r\n", 431},
        {"PUT " + kShare + "/f HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"PUT " + kShare + "/f HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"PUT " + kShare + "/f HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.substr(0, 60));
        FakeDrive drive;
        const Served s = serveScript(drive, c.script);
        if (c.status == 0) {
            EXPECT_EQ(s.raw, "");
            continue;
        }
        ASSERT_EQ(s.answers.size(), 1u);
        EXPECT_EQ(s.answers[0].status, c.status);
        EXPECT_EQ(s.answers[0].headers.at("connection"), "close");
    }
}

TEST(DavServerHeads, SilentConnectionClosesAtTheHeadDeadlineWithoutAByte) {
    FakeDrive drive;
    const Served s = serveScript(drive, "", 5000, 65536, true);
    EXPECT_EQ(s.raw, "");
    ASSERT_GE(s.timeouts.size(), 2u);
    EXPECT_EQ(s.timeouts.front(), 120000u);  // the limit of every receive
    // ... and the first head's wait, bounded by its deadline.
    EXPECT_GT(s.timeouts[1], 0u);
    EXPECT_LE(s.timeouts[1], kHeadDeadlineMs);
    EXPECT_TRUE(s.closed);
}

// A head must be complete within its deadline (10 s): counted from the accept for a connection's
// first request, from the first byte for a later one. The wait between requests stays under the
// 120 s receive limit, and the drain after the end lasts a second in all, however the peer paces
// its bytes. Times on the connection's own clock.
TEST(DavServerHeads, HeadDeadlineOnTheConnectionsClock) {
    using Step = testing::PacedSocket::Step;
    const std::string options = "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto trickle = [](const std::string& bytes, std::uint64_t from, std::uint64_t every) {
        std::vector<Step> steps;
        for (std::size_t i = 0; i < bytes.size(); ++i) steps.push_back({from + every * i, bytes.substr(i, 1)});
        return steps;
    };
    auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t answers;
        std::uint64_t endedAt;
        std::uint64_t closedAt;
    };
    const Case cases[] = {
        {"silent from the accept", {}, 0, 10000, 11000},
        {"a byte every 100 s", trickle(options, 100000, 100000), 0, 10000, 11000},
        {"a byte every second", trickle(options, 1000, 1000), 0, 10000, 11000},
        {"a head in three pieces within 10 s", {{0, options.substr(0, 9)}, {3000, options.substr(9, 9)}, {6000, options.substr(18)}},
         1, 6000 + 120000, 6000 + 121000},
        {"a second request after 100 s idle", {{0, options}, {100000, options}}, 2, 100000 + 120000, 100000 + 121000},
        {"a second head trickled after 119 s idle", join({{0, options}}, trickle(options, 119000, 2000)), 1, 129000, 130000},
        {"a second head trickled after the idle limit", join({{0, options}}, trickle(options, 121000, 1)), 1, 120000,
         121000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDrive drive;
        testing::PacedSocket socket(c.steps);
        DavListenerOptions listener;
        listener.nowMs = socket.clock();
        LoopbackDavServer server(drive, 5000, listener, socket.access());
        server.start();
        server.serve(7);
        EXPECT_EQ(testing::parseAnswers(socket.sent()).size(), c.answers) << socket.sent();
        EXPECT_EQ(socket.endedAtMs(), std::optional<std::uint64_t>(c.endedAt));
        EXPECT_EQ(socket.closedAtMs(), std::optional<std::uint64_t>(c.closedAt));
        server.stop();
    }
}

TEST(DavServerDispatch, StatusesOfTheSmallMethods) {
    struct Case {
        std::string request;
        int status;
        std::vector<Op> ops;
    };
    const std::string other = "Zorvane-" + std::string(43, 'C');
    const Case cases[] = {
        {method("OPTIONS", "*"), 200, {}},
        {method("GET", "/"), 404, {}},
        {method("DELETE", "/"), 403, {}},
        {method("PROPFIND", "/"), 207, {}},
        {method("GET", "/" + other + "/f"), 404, {}},
        {method("DELETE", kShare), 403, {}},
        {method("DELETE", kShare + "/a.txt"), 204, {Op::Delete}},
        {method("DELETE", kShare + "/missing"), 404, {Op::Delete}},
        {method("DELETE", "/" + kReadOnlyToken + "/a.txt"), 403, {}},
        {method("MKCOL", kShare + "/d", {}, "body"), 415, {}},
        {method("MKCOL", kShare), 405, {}},
        {method("MKCOL", kShare + "/nope/d"), 409, {Op::Create}},
        {method("MKCOL", kShare + "/dir"), 405, {Op::Create}},
        {method("MKCOL", kShare + "/new"), 201, {Op::Create}},
        {method("MOVE", kShare + "/a.txt", "Destination: /" + other + "/b\r\n"), 502, {}},
        {method("MOVE", kShare + "/a.txt", "Destination: " + kShare + "/b\r\nOverwrite: f\r\n"), 400, {}},
        {method("MOVE", kShare + "/a.txt", "Destination: " + kShare + "/b.txt\r\nOverwrite: F\r\n"), 412, {Op::Stat}},
        {method("MOVE", kShare + "/a.txt", "Destination: " + kShare + "/A.TXT\r\n"), 201, {Op::Rename}},
        {method("MOVE", kShare + "/a.txt", "Destination: " + kShare + "/b.txt\r\n"), 204, {Op::Stat, Op::Rename}},
        {method("MOVE", kShare + "/a.txt", "Destination: http://localhost:1/" + kDavServerToken + "/c\r\n"), 201,
         {Op::Stat, Op::Rename}},
        {method("MOVE", kShare + "/a.txt", "Destination: " + kShare + "/a.txt\r\n"), 403, {}},
        {method("MOVE", kShare + "/a.txt"), 400, {}},
        {method("COPY", kShare + "/a.txt", "Destination: " + kShare + "/c\r\n"), 501, {}},
        {method("UNLOCK", kShare + "/a.txt", "Lock-Token: <anything>\r\n"), 204, {}},
        {method("get", kShare + "/a.txt"), 405, {}},
        {method("GET", kShare + "/a?b"), 400, {}},
        {method("GET", kShare + "/dir"), 403, {Op::Stat}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 140));
        FakeDrive drive;
        drive.put("a.txt", "a");
        drive.put("b.txt", "b");
        drive.mkdir("dir");
        const Served s = serveScript(drive, c.request);
        ASSERT_EQ(s.answers.size(), 1u);
        EXPECT_EQ(s.answers[0].status, c.status);
        EXPECT_EQ(drive.ops(), c.ops);
    }
}

// The redirector sends a case-only rename as a MOVE with Overwrite T (or none). On a client that
// tells case apart and holds both names, it is refused as onto an existing file (412), and both
// files stay byte for byte; a lone file is renamed (201), also on a client that folds case and
// refuses a rename onto its own name unless it may replace.
TEST(DavServerDispatch, CaseOnlyMoveNeverReplacesAnotherFile) {
    // FakeDrive tells case apart; this one finds a name in any case and keeps it as written.
    struct FoldingDrive : Backend {
        FakeDrive& drive;
        explicit FoldingDrive(FakeDrive& d) : drive(d) {}
        std::future<Result> call(Request request) override {
            if (request.op == Op::Rename && !request.replace) {
                std::promise<Result> refused;
                Result exists;
                exists.error = "drive_exists";
                refused.set_value(exists);
                return refused.get_future();
            }
            return drive.call(std::move(request));
        }
    };
    struct Case {
        const char* name;
        bool both;
        bool folding;
        std::string overwrite;
        int status;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"both names, Overwrite T", true, false, "Overwrite: T\r\n", 412, {"Case.txt", "case.txt"}},
        {"both names, no Overwrite", true, false, "", 412, {"Case.txt", "case.txt"}},
        {"both names, Overwrite F", true, false, "Overwrite: F\r\n", 412, {"Case.txt", "case.txt"}},
        {"a lone file, Overwrite T", false, false, "Overwrite: T\r\n", 201, {"case.txt"}},
        {"a lone file on a folding client", false, true, "Overwrite: T\r\n", 201, {"case.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDrive drive;
        drive.put("Case.txt", "upper");
        if (c.both) drive.put("case.txt", "lower");
        FoldingDrive folding(drive);
        const Served s = serveScript(c.folding ? static_cast<Backend&>(folding) : static_cast<Backend&>(drive),
                                     method("MOVE", kShare + "/Case.txt", "Destination: " + kShare + "/case.txt\r\n" + c.overwrite));
        ASSERT_EQ(s.answers.size(), 1u);
        EXPECT_EQ(s.answers[0].status, c.status);
        std::vector<std::string> expected = {""};  // the share root
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(drive.paths(), expected);
        const auto bytes = [&](const std::string& path) {
            const auto node = drive.node(path);
            return node ? node->bytes : std::string("(none)");
        };
        if (c.both) {
            EXPECT_EQ(bytes("Case.txt"), "upper");
            EXPECT_EQ(bytes("case.txt"), "lower");
        } else {
            EXPECT_EQ(bytes("case.txt"), "upper");
        }
        for (const FakeDrive::Seen& seen : drive.seen()) EXPECT_NE(seen.op, Op::Stat) << "a case-only MOVE asks no stat";
    }
}

TEST(DavServerDispatch, OptionsAdvertisesWithoutCopy) {
    FakeDrive drive;
    const Served s = serveScript(drive, method("OPTIONS", kShare + "/x"));
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].headers.at("dav"), "1, 2");
    EXPECT_EQ(s.answers[0].headers.at("ms-author-via"), "DAV");
    EXPECT_EQ(s.answers[0].headers.at("allow"),
              "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, MOVE, LOCK, UNLOCK");
}

TEST(DavServerDispatch, ReadOnlyDeleteKeepsTheConnectionAndPutClosesIt) {
    FakeDrive drive;
    const std::string ro = "/" + kReadOnlyToken + "/a";
    const Served s = serveScript(drive, method("DELETE", ro) + method("PUT", ro) + method("OPTIONS", "*"));
    ASSERT_EQ(s.answers.size(), 2u);
    EXPECT_EQ(s.answers[0].status, 403);
    EXPECT_EQ(s.answers[0].headers.count("connection"), 0u);
    EXPECT_EQ(s.answers[1].status, 403);
    EXPECT_EQ(s.answers[1].headers.at("connection"), "close");
}

// LOCK is deliberately a formality: no lock is kept, so every LOCK gets a new token and UNLOCK
// and later writes never check one. Pinned so it does not grow into a lock manager.
TEST(DavServerDispatch, LockGrantsUnrecordedTokens) {
    FakeDrive drive;
    drive.put("a.txt", "a");
    const Served s = serveScript(drive, method("LOCK", kShare + "/new.txt", {}, "<lockinfo/>") +
                                            method("LOCK", kShare + "/a.txt", {}, "<lockinfo/>") +
                                            method("LOCK", kShare + "/a.txt", "If: (<opaquelocktoken:x>)\r\n") +
                                            method("PUT", kShare + "/a.txt", "If: (<opaquelocktoken:wrong>)\r\n", "b"));
    ASSERT_EQ(s.answers.size(), 4u);
    EXPECT_EQ(s.answers[0].status, 201);  // a lock on a missing name makes the empty file
    EXPECT_EQ(s.answers[1].status, 200);
    EXPECT_EQ(s.answers[2].status, 200);  // a refresh asks the drive nothing
    EXPECT_EQ(s.answers[3].status, 204);  // no token is checked
    const std::regex token("<opaquelocktoken:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}>");
    std::set<std::string> tokens;
    for (int i = 0; i < 3; ++i) {
        const std::string t = s.answers[i].headers.at("lock-token");
        EXPECT_TRUE(std::regex_match(t, token)) << t;
        tokens.insert(t);
        EXPECT_NE(s.answers[i].body.find("<D:href>" + t.substr(1, t.size() - 2) + "</D:href>"), std::string::npos);
    }
    EXPECT_EQ(tokens.size(), 3u);
    EXPECT_NE(s.answers[0].body.find("<D:lockroot><D:href>" + kShare + "/new.txt</D:href>"), std::string::npos);
    EXPECT_EQ(drive.ops(), (std::vector<Op>{Op::Stat, Op::Create, Op::Stat, Op::Stat, Op::Write, Op::Flush, Op::Rename}));
    EXPECT_TRUE(drive.node("new.txt").has_value());
}

// PROPPATCH acknowledges the four Win32 properties and applies only the modification time,
// the one thing "touch" carries. Pinned so it does not grow into a property store.
TEST(DavServerDispatch, ProppatchAppliesOnlyTheModificationTime) {
    const std::string body =
        "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set>"
        "<D:prop><Z:Win32CreationTime>Mon, 02 Nov 2026 08:00:00 GMT</Z:Win32CreationTime>"
        "<Z:Win32LastModifiedTime> Tue, 03 Nov 2026 08:17:30 GMT </Z:Win32LastModifiedTime>"
        "<Z:Win32FileAttributes>00000001</Z:Win32FileAttributes><X:dead xmlns:X=\"x:\">v</X:dead>"
        "</D:prop></D:set></D:propertyupdate>";
    FakeDrive drive;
    drive.put("a.txt", "a");
    const Served s = serveScript(drive, method("PROPPATCH", kShare + "/a.txt", {}, body));
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].status, 207);
    EXPECT_NE(s.answers[0].body.find("<D:prop><Z:Win32CreationTime/><Z:Win32LastModifiedTime/>"
                                     "<Z:Win32FileAttributes/></D:prop>"),
              std::string::npos);
    ASSERT_EQ(drive.seen().size(), 1u);
    EXPECT_EQ(drive.seen()[0].op, Op::Touch);
    EXPECT_EQ(drive.seen()[0].modified, 1793693850000);

    FakeDrive unparsable;
    unparsable.put("a.txt", "a");
    const Served t = serveScript(
        unparsable, method("PROPPATCH", kShare + "/a.txt", {}, "<Z:Win32LastModifiedTime>soon</Z:Win32LastModifiedTime>"));
    ASSERT_EQ(t.answers.size(), 1u);
    EXPECT_EQ(t.answers[0].status, 207);
    EXPECT_TRUE(unparsable.seen().empty());
}

TEST(DavServerPropfind, DepthListingQuotaAndAttributes) {
    FakeDrive drive;
    drive.put("a b.txt", "12345", 0);
    drive.mkdir("sub");
    drive.put("sub/x", "1");
    drive.answer(Op::Stat, [](const Request& r) {
        Result result;
        result.entry.dir = r.path != "a b.txt";
        result.entry.size = result.entry.dir ? 0 : 5;
        result.entry.hasSpace = true;
        result.entry.free = 10;
        result.entry.total = 4;
        return result;
    });
    const Served s = serveScript(drive, method("PROPFIND", kShare, "Depth: 1\r\n") +
                                            method("PROPFIND", kShare + "/sub", "Depth: 0\r\n") +
                                            method("PROPFIND", "/" + kReadOnlyToken + "/a%20b.txt", "Depth: 1\r\n") +
                                            method("PROPFIND", kShare, "Depth: 2\r\n") +
                                            method("PROPFIND", kShare, "Depth: Infinity\r\n"));
    ASSERT_EQ(s.answers.size(), 5u);
    const std::string& root = s.answers[0].body;
    EXPECT_EQ(s.answers[0].status, 207);
    EXPECT_EQ(s.answers[0].headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(root.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<D:multistatus", 0), 0u);
    EXPECT_NE(root.find("<D:href>" + kShare + "/</D:href>"), std::string::npos);
    EXPECT_NE(root.find("<D:href>" + kShare + "/a%20b.txt</D:href>"), std::string::npos);
    EXPECT_NE(root.find("<D:href>" + kShare + "/sub/</D:href>"), std::string::npos);
    EXPECT_NE(root.find("<D:quota-available-bytes>10</D:quota-available-bytes><D:quota-used-bytes>0</D:quota-used-bytes>"),
              std::string::npos);
    EXPECT_NE(root.find("<D:getlastmodified>Thu, 01 Jan 1970 00:00:00 GMT</D:getlastmodified><D:creationdate>"
                        "1970-01-01T00:00:00Z</D:creationdate><Z:Win32FileAttributes>00000020"),
              std::string::npos);
    EXPECT_EQ(s.answers[1].body.find("quota"), std::string::npos);  // below the root: none
    EXPECT_EQ(s.answers[1].body.find("sub/x"), std::string::npos);  // Depth 0 lists nothing
    EXPECT_NE(s.answers[2].body.find("<Z:Win32FileAttributes>00000021"), std::string::npos);
    EXPECT_EQ(s.answers[3].status, 400);
    EXPECT_NE(s.answers[4].body.find("a%20b.txt"), std::string::npos);
    EXPECT_TRUE(s.answers[4].body.ends_with("</D:multistatus>"));
}

TEST(DavServerPropfind, PagesEndWhenTheCursorStopsRising) {
    FakeDrive drive;
    int lists = 0;
    drive.answer(Op::List, [&lists](const Request& r) {
        ++lists;
        Result result;
        if (r.cursor < 3) result.next = r.cursor + 1;  // three empty pages, then one that repeats
        else result.next = 3;
        if (r.cursor == 3) {
            Entry e;
            e.name = "last";
            result.entries.push_back(e);
        }
        return result;
    });
    const Served s = serveScript(drive, method("PROPFIND", kShare, "Depth: 1\r\n"));
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(lists, 4);
    EXPECT_NE(s.answers[0].body.find("/last</D:href>"), std::string::npos);
    EXPECT_EQ(s.raw.find("\r\n0\r\n\r\n"), s.raw.size() - 7);  // no empty chunk before the end
}

// A listing that is not whole, cut at the server's limits or by a page the client fails (an error
// or the time-out), never looks whole: its chunked body ends without the document's tail and the
// last chunk, and the connection closes, so the request behind it is never read. A folder that
// only reaches a limit, or whose next page is empty, is whole and ends as usual.
TEST(DavServerPropfind, ListingNotWholeEndsAsABrokenTransfer) {
    struct Case {
        const char* name;
        std::uint32_t entries;
        std::size_t nameBytes;  // folders when short (their responses are the smaller), files when long
        bool emptyLastPage;
        std::uint32_t failingCursor;  // 0: none
        const char* failure;          // the client's error, or "" for no answer
        std::size_t listed;           // responses for children
        bool whole;
    };
    const Case cases[] = {
        {"20 000 entries", 20000, 10, false, 0, "", 20000, true},
        {"20 000 entries and an empty last page", 20000, 10, true, 0, "", 20000, true},
        {"20 001 entries", 20001, 10, false, 0, "", 20000, false},
        {"25 000 entries", 25000, 10, false, 0, "", 20000, false},
        {"names long enough for the byte limit", 20000, 200, false, 0, "", 0, false},
        {"the second page fails", 500, 10, false, 256, "drive_io_failed", 256, false},
        {"the second page never comes", 500, 10, false, 256, nullptr, 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDrive drive;
        drive.answer(Op::List, [&c](const Request& r) {
            Result page;
            if (c.failingCursor != 0 && r.cursor == c.failingCursor) {
                page.error = c.failure != nullptr ? c.failure : "drive_timeout";
                return page;
            }
            const std::uint32_t end = std::min<std::uint32_t>(c.entries, r.cursor + 256);
            for (std::uint32_t i = r.cursor; i < end; ++i) {
                Entry e;
                const std::string number = std::to_string(100000 + i);
                e.name = std::string(c.nameBytes - number.size(), 'e') + number;
                e.dir = c.nameBytes < 100;
                e.size = e.dir ? 0 : 1;
                page.entries.push_back(e);
            }
            if (end < c.entries || (c.emptyLastPage && r.cursor < c.entries)) page.next = end;
            return page;
        });
        const Served s =
            serveScript(drive, method("PROPFIND", kShare, "Depth: 1\r\n") + method("PROPFIND", kShare, "Depth: 0\r\n"), 5000);
        ASSERT_GE(s.answers.size(), 1u);
        const std::string& body = s.answers[0].body;
        EXPECT_EQ(body.ends_with("</D:multistatus>"), c.whole);
        EXPECT_EQ(s.raw.find("\r\n0\r\n\r\n") != std::string::npos, c.whole) << "the last chunk";
        EXPECT_EQ(s.answers.size(), c.whole ? 2u : 1u) << "the connection closed after a listing not whole";
        EXPECT_EQ(testing::occurrences(body, "HTTP/1.1 507"), 0u);
        const std::size_t children = testing::occurrences(body, "<D:response>") - 1;
        if (c.listed != 0) {
            EXPECT_EQ(children, c.listed);
        }
        if (c.nameBytes > 100) {
            EXPECT_LT(children, 20000u);
            EXPECT_GT(body.size(), 9500000u);
        }
    }
}

// Pages the table has left names out of: one event per listing with the entries the client
// listed and those left out; none for a folder without such names.
TEST(DavServerPropfind, NamesLeftOutAreCountedOncePerListing) {
    FakeDrive drive;
    drive.answer(Op::List, [](const Request& r) {
        Result page;
        Entry e;
        e.name = "f" + std::to_string(r.cursor);
        page.entries.push_back(e);
        if (r.path.empty()) page.skipped = r.cursor == 0 ? 2 : 3;
        if (r.cursor < 2) page.next = r.cursor + 1;
        return page;
    });
    drive.mkdir("clean");
    drive::testing::EventLog events;
    const Served s = serveScript(drive,
                                 method("PROPFIND", kShare, "Depth: 1\r\n") + method("PROPFIND", kShare + "/clean", "Depth: 1\r\n") +
                                     method("PROPFIND", kShare, "Depth: 1\r\n"),
                                 5000, 65536, false, false, events.sink());
    ASSERT_EQ(s.answers.size(), 3u);
    EXPECT_NE(s.answers[0].body.find("/f2</D:href>"), std::string::npos);
    // Three pages: 1 + 2, 1 + 3, 1 + 3 entries listed, 8 of them left out.
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"18:0:11:8:0", "18:0:11:8:0"}));
}

}  // namespace
}  // namespace host::drive::webdav
