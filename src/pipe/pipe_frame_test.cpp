#include "pipe/pipe_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "pipe/pipe_testing.h"

namespace host {
namespace {

using namespace std::chrono_literals;

std::int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

bool writeRaw(const PipeHandle& pipe, std::vector<std::uint8_t> bytes) {
    std::atomic<bool> stop{false};
    return transferPipeBytes(pipe, true, bytes.data(), static_cast<std::uint32_t>(bytes.size()), stop, 0, nullptr,
                             nullptr);
}

std::vector<std::uint8_t> header(std::uint32_t length, std::uint8_t flag) {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), flag};
}

TEST(PipeFrame, ReadChecksLengthAndFlag) {
    struct Case {
        const char* name;
        std::uint32_t length;
        std::uint8_t flag;
        bool ok;
        bool isText;
    };
    const Case cases[] = {
        {"length 0", 0, 0, false, false},
        {"length 1 (empty payload)", 1, 0, false, false},
        {"length above 0x400001", 0x400002, 0, false, false},
        {"all ones", 0xFFFFFFFF, 0, false, false},
        {"flag 2", 2, 2, false, false},
        {"flag 0xFF", 2, 0xFF, false, false},
        {"one text byte", 2, 0, true, true},
        {"one binary byte", 2, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [server, client] = testing::makePipePair();
        std::vector<std::uint8_t> bytes = header(c.length, c.flag);
        bytes.push_back('x');
        ASSERT_TRUE(writeRaw(client, bytes));
        std::atomic<bool> stop{false};
        bool isText = false;
        std::vector<std::uint8_t> payload;
        EXPECT_EQ(readPipeMessage(server, isText, payload, stop, 2000, nullptr, nullptr), c.ok);
        if (c.ok) {
            EXPECT_EQ(isText, c.isText);
            EXPECT_EQ(payload, std::vector<std::uint8_t>{'x'});
        }
    }
}

TEST(PipeFrame, PayloadBoundsOnWrite) {
    auto [server, client] = testing::makePipePair();
    std::atomic<bool> stop{false};
    std::mutex writeMutex;

    // Refused payloads never take the mutex: hold it elsewhere and expect a prompt answer.
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(writeMutex);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_FALSE(writePipeMessage(client, true, {}, stop, writeMutex, nullptr));
    std::vector<std::uint8_t> tooLarge(kMaxPipePayloadBytes + 1, 7);
    EXPECT_FALSE(writePipeMessage(client, false, std::move(tooLarge), stop, writeMutex, nullptr));
    release.set_value();
    holder.join();

    // Nothing reached the pipe.
    bool isText = false;
    std::vector<std::uint8_t> payload;
    EXPECT_FALSE(readPipeMessage(server, isText, payload, stop, 300, nullptr, nullptr));

    // The largest payload travels in one frame, alongside a concurrent reader.
    std::vector<std::uint8_t> largest(kMaxPipePayloadBytes);
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 31);
    const std::vector<std::uint8_t> expected = largest;
    auto reader = std::async(std::launch::async, [&, srv = server] {
        std::atomic<bool> readerStop{false};
        bool text = true;
        std::vector<std::uint8_t> got;
        const bool ok = readPipeMessage(srv, text, got, readerStop, 10000, nullptr, nullptr);
        return ok && !text && got == expected;
    });
    EXPECT_TRUE(writePipeMessage(client, false, std::move(largest), stop, writeMutex, nullptr));
    EXPECT_TRUE(reader.get());
}

TEST(PipeFrame, StalledWriteFailsAfterWriteLimit) {
    auto [server, client] = testing::makePipePair();
    std::atomic<bool> stop{false};
    std::mutex writeMutex;
    const auto start = std::chrono::steady_clock::now();
    // Nobody reads: the pipe's buffer fills and the write must give up on its own.
    EXPECT_FALSE(writePipeMessage(client, false, std::vector<std::uint8_t>(kMaxPipePayloadBytes, 1), stop, writeMutex,
                                  nullptr));
    const std::int64_t took = elapsedMs(start);
    EXPECT_GE(took, kPipeWriteStallMs);
    EXPECT_LT(took, kPipeWriteStallMs + 5000);
    // The mutex was released.
    EXPECT_TRUE(writeMutex.try_lock());
    writeMutex.unlock();
}

TEST(PipeFrame, StopFlagEndsWaitingReadPromptly) {
    auto [server, client] = testing::makePipePair();
    std::atomic<bool> stop{false};
    std::promise<std::int64_t> stoppedAt;
    auto reader = std::async(std::launch::async, [&, srv = server] {
        bool isText = false;
        std::vector<std::uint8_t> payload;
        const bool ok = readPipeMessage(srv, isText, payload, stop, 0, nullptr, nullptr);
        return ok;
    });
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    // One 100 ms tick plus generous slack for a loaded machine.
    EXPECT_LT(elapsedMs(start), 2000);
}

TEST(PipeFrame, CancelAndCloseReleasesBlockedReaderAndBreaksPeer) {
    auto [server, client] = testing::makePipePair();
    auto reader = std::async(std::launch::async, [srv = server] {
        std::atomic<bool> stop{false};
        bool isText = false;
        std::vector<std::uint8_t> payload;
        return readPipeMessage(srv, isText, payload, stop, 0, nullptr, nullptr);
    });
    std::this_thread::sleep_for(200ms);
    platformPipeIoAccess().cancelAndClose(server);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    std::atomic<bool> stop{false};
    bool isText = false;
    std::vector<std::uint8_t> payload;
    EXPECT_FALSE(readPipeMessage(client, isText, payload, stop, 3000, nullptr, nullptr));
}

TEST(PipeFrame, WakeSourceDecides) {
    struct Case {
        const char* name;
        int answer;  // 1 keep waiting, 0 abandon, -1 throw, -2 no callback
        bool expectEndsEarly;
    };
    const Case cases[] = {{"true keeps waiting", 1, false},
                          {"false abandons", 0, true},
                          {"throwing abandons", -1, true},
                          {"no callback abandons", -2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [server, client] = testing::makePipePair();
        testing::TestWakeEvent wakeEvent;
        std::atomic<int> calls{0};
        PipeWakeSource wake;
        wake.handle = wakeEvent.handle();
        if (c.answer != -2) {
            wake.callback = [&, answer = c.answer] {
                ++calls;
                if (answer < 0) throw std::runtime_error("wake");
                return answer == 1;
            };
        }
        wakeEvent.signal();
        std::atomic<bool> stop{false};
        bool isText = false;
        std::vector<std::uint8_t> payload;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(readPipeMessage(server, isText, payload, stop, 1500, nullptr, &wake));
        if (c.expectEndsEarly) {
            EXPECT_LT(elapsedMs(start), 1300);  // well before the 1500 ms time-out
        } else {
            EXPECT_GE(elapsedMs(start), 1400);  // ended by the time-out, not the wake
            EXPECT_GT(calls.load(), 1);
        }
    }
}

// A scripted pipe with its own clock: every wait tick advances it by 100 ms, so limits can be
// checked exactly and quickly.
struct ScriptedPipe {
    std::int64_t now = 1'000'000;
    std::deque<std::pair<std::int64_t, std::uint32_t>> arrivals;  // time, bytes
    std::int64_t stopAt = -1;
    std::atomic<bool>* stop = nullptr;
    int opens = 0;
    int cancels = 0;
    int issues = 0;

    PipeIoAccess access() {
        PipeIoAccess a;
        a.steadyMs = [this] { return now; };
        a.cancelAndClose = [](const PipeHandle&) {};
        a.open = [this](const PipeHandle&, bool) {
            ++opens;
            auto op = std::make_unique<PipeOperation>();
            auto take = [this](std::uint32_t want, std::uint32_t& moved) {
                auto& front = arrivals.front();
                moved = std::min(want, front.second);
                front.second -= moved;
                if (front.second == 0) arrivals.pop_front();
                return PipeIoStatus::completed;
            };
            std::shared_ptr<std::uint32_t> wanted = std::make_shared<std::uint32_t>(0);
            op->issue = [this, take, wanted](std::uint8_t*, std::uint32_t count, std::uint32_t& moved) {
                ++issues;
                *wanted = count;
                if (!arrivals.empty() && arrivals.front().first <= now) return take(count, moved);
                return PipeIoStatus::pending;
            };
            op->wait = [this](WaitableHandle, bool, std::int64_t ms) {
                if (!arrivals.empty() && arrivals.front().first <= now) return PipeWaitStatus::completed;
                now += ms;
                if (stopAt >= 0 && now >= stopAt && stop != nullptr) *stop = true;
                return PipeWaitStatus::tick;
            };
            op->result = [take, wanted](std::uint32_t& moved) { return take(*wanted, moved); };
            op->cancel = [this] { ++cancels; };
            return op;
        };
        return a;
    }
};

// A pipe whose every transfer completes at once, recording the operations opened and each
// write's bytes; reads are served from `incoming`.
struct RecordingPipe {
    int opens = 0;
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::uint8_t> incoming;
    std::size_t readAt = 0;
    std::size_t reads = 0;

    PipeIoAccess access() {
        PipeIoAccess a;
        a.steadyMs = [] { return std::int64_t{0}; };
        a.cancelAndClose = [](const PipeHandle&) {};
        a.open = [this](const PipeHandle&, bool write) {
            ++opens;
            auto op = std::make_unique<PipeOperation>();
            op->issue = [this, write](std::uint8_t* buffer, std::uint32_t count, std::uint32_t& moved) {
                if (write) {
                    writes.emplace_back(buffer, buffer + count);
                    moved = count;
                } else {
                    ++reads;
                    moved = static_cast<std::uint32_t>(std::min<std::size_t>(count, incoming.size() - readAt));
                    std::copy_n(incoming.begin() + static_cast<std::ptrdiff_t>(readAt), moved, buffer);
                    readAt += moved;
                }
                return moved == 0 ? PipeIoStatus::failed : PipeIoStatus::completed;
            };
            op->wait = [](WaitableHandle, bool, std::int64_t) { return PipeWaitStatus::failed; };
            op->result = [](std::uint32_t&) { return PipeIoStatus::failed; };
            op->cancel = [] {};
            return op;
        };
        return a;
    }
};

// A small message leaves in one write, so the reader wakes once for it; a large one is not
// copied to join its header. Each message takes one operation, on either side, and the reader
// takes the length and the flag in one read.
TEST(PipeFrame, SmallMessagesLeaveInOneWrite) {
    struct Case {
        std::size_t payload;
        std::size_t writes;
    };
    const Case cases[] = {{1, 1}, {65536, 1}, {65537, 2}};
    const auto handle = std::make_shared<PipeEndpoint>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        RecordingPipe pipe;
        const PipeIoAccess access = pipe.access();
        std::vector<std::uint8_t> payload(c.payload);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
        std::atomic<bool> stop{false};
        std::mutex mutex;
        ASSERT_TRUE(writePipeMessage(access, handle, false, payload, stop, mutex, nullptr));
        EXPECT_EQ(pipe.writes.size(), c.writes);
        EXPECT_EQ(pipe.opens, 1);
        std::vector<std::uint8_t> wire;
        for (const auto& w : pipe.writes) wire.insert(wire.end(), w.begin(), w.end());
        std::vector<std::uint8_t> expected = header(static_cast<std::uint32_t>(c.payload + 1), 1);
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(wire, expected);

        RecordingPipe reader;
        reader.incoming = wire;
        const PipeIoAccess readAccess = reader.access();
        bool isText = true;
        std::vector<std::uint8_t> read;
        ASSERT_TRUE(readPipeMessage(readAccess, handle, isText, read, stop, 0, nullptr, nullptr));
        EXPECT_FALSE(isText);
        EXPECT_EQ(read, payload);
        EXPECT_EQ(reader.opens, 1);
        EXPECT_EQ(reader.reads, 2u) << "the header, then the payload";
    }
}

TEST(PipeFrame, LimitsFollowDeadlineRules) {
    struct Case {
        const char* name;
        bool write;
        std::int64_t timeoutMs;
        bool hasDeadline;
        std::int64_t deadlineOffset;  // relative to the start; used when absolute is 0
        std::int64_t absoluteDeadline;
        std::int64_t stopAfter;  // -1: never
        std::int64_t endsAfterAtLeast;
        std::int64_t endsAfterAtMost;
    };
    const Case cases[] = {
        {"time-out alone", false, 300, false, 0, 0, -1, 300, 400},
        {"deadline wins over the time-out", false, 300, true, 2000, 0, -1, 2000, 2100},
        {"deadline 0 leaves the time-out", false, 300, true, 0, 0, -1, 300, 400},
        {"negative deadline is no deadline", false, 300, true, 0, -5, -1, 300, 400},
        {"negative deadline, no time-out: only stop", false, 0, true, 0, -5, 20000, 20000, 20100},
        {"past deadline ends at the first tick", false, 0, true, -50, 0, -1, 100, 100},
        {"pending write is capped", true, 0, false, 0, 0, -1, 5001, 5100},
        {"pending write capped despite a later deadline", true, 0, true, 60000, 0, -1, 5001, 5100},
        {"stop flag", false, 0, false, 0, 0, 700, 700, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPipe pipe;
        std::atomic<bool> stop{false};
        pipe.stop = &stop;
        const std::int64_t start = pipe.now;
        if (c.stopAfter >= 0) pipe.stopAt = start + c.stopAfter;
        PipeDeadline deadline{c.absoluteDeadline != 0 ? c.absoluteDeadline
                                                      : (c.deadlineOffset != 0 ? start + c.deadlineOffset : 0)};
        std::uint8_t buffer[8] = {};
        EXPECT_FALSE(transferPipeBytes(pipe.access(), std::make_shared<PipeEndpoint>(), c.write, buffer, 8, stop,
                                       c.timeoutMs, c.hasDeadline ? &deadline : nullptr, nullptr));
        EXPECT_GE(pipe.now - start, c.endsAfterAtLeast);
        EXPECT_LE(pipe.now - start, c.endsAfterAtMost);
        EXPECT_EQ(pipe.cancels, 1);
    }
}

TEST(PipeFrame, TimeOutRestartsAfterEachPiece) {
    ScriptedPipe pipe;
    std::atomic<bool> stop{false};
    const std::int64_t start = pipe.now;
    // Five pieces 200 ms apart: 1000 ms in all, each pause shorter than the 300 ms time-out.
    for (int i = 1; i <= 5; ++i) pipe.arrivals.push_back({start + 200 * i, 2});
    std::uint8_t buffer[10] = {};
    EXPECT_TRUE(transferPipeBytes(pipe.access(), std::make_shared<PipeEndpoint>(), false, buffer, 10, stop, 300,
                                  nullptr, nullptr));
    EXPECT_EQ(pipe.cancels, 0);
    EXPECT_GE(pipe.now - start, 1000);
}

TEST(PipeFrame, DeadlineMovedByAnotherThreadIsSeen) {
    ScriptedPipe pipe;
    std::atomic<bool> stop{false};
    const std::int64_t start = pipe.now;
    PipeDeadline deadline{start + 60000};
    PipeIoAccess access = pipe.access();
    auto steady = access.steadyMs;
    // Pull the deadline in as soon as the transfer has waited for a while.
    access.steadyMs = [&, steady] {
        const std::int64_t now = steady();
        if (now - start >= 500) deadline = start + 800;
        return now;
    };
    std::uint8_t buffer[4] = {};
    EXPECT_FALSE(transferPipeBytes(access, std::make_shared<PipeEndpoint>(), false, buffer, 4, stop, 0, &deadline,
                                   nullptr));
    EXPECT_LE(pipe.now - start, 900);
}

TEST(PipeFrame, NothingHappensForZeroBytesOrEarlyStop) {
    ScriptedPipe pipe;
    std::atomic<bool> stop{false};
    EXPECT_TRUE(transferPipeBytes(pipe.access(), nullptr, false, nullptr, 0, stop, 0, nullptr, nullptr));
    stop = true;
    std::uint8_t byte = 0;
    EXPECT_FALSE(transferPipeBytes(pipe.access(), std::make_shared<PipeEndpoint>(), false, &byte, 1, stop, 0, nullptr,
                                   nullptr));
    EXPECT_EQ(pipe.opens, 0);
}

TEST(PipeFrame, ZeroByteCompletionIsTheEndOfThePipe) {
    auto [server, client] = testing::makePipePair();
    platformPipeIoAccess().cancelAndClose(client);
    client.reset();
    std::atomic<bool> stop{false};
    bool isText = false;
    std::vector<std::uint8_t> payload;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(readPipeMessage(server, isText, payload, stop, 0, nullptr, nullptr));
    EXPECT_LT(elapsedMs(start), 3000);
}

// A JSON text of exactly `size` bytes.
std::string paddedReply(std::size_t size) {
    const std::string head = "{\"type\":\"x\",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
}

TEST(PipeFrame, AServiceReplyIsOneBoundedTextFrame) {
    struct Case {
        const char* name;
        bool text;
        std::string payload;  // empty: nothing is written and the read times out
        std::size_t maxBytes;
        bool answered;
    };
    const Case cases[] = {
        {"4096 bytes", true, paddedReply(4096), kServiceReplyMaxBytes, true},
        {"4097 bytes", true, paddedReply(4097), kServiceReplyMaxBytes, false},
        {"4097 bytes with a wider bound", true, paddedReply(4097), 65536, true},
        {"a binary frame", false, paddedReply(100), kServiceReplyMaxBytes, false},
        {"nothing in time", true, "", kServiceReplyMaxBytes, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [server, client] = testing::makePipePair();
        std::atomic<bool> stop{false};
        std::mutex writeMutex;
        if (!c.payload.empty()) {
            ASSERT_TRUE(writePipeMessage(server, c.text, std::vector<std::uint8_t>(c.payload.begin(), c.payload.end()),
                                         stop, writeMutex, nullptr));
        }
        const std::optional<Json> reply = readServiceReply(platformPipeIoAccess(), client, stop, 300, c.maxBytes);
        ASSERT_EQ(reply.has_value(), c.answered);
        if (reply) {
            EXPECT_EQ(jsonString(&jsonMember(&*reply, "type")), "x");
        }
    }
    // A reply that is no JSON is the parser's failure, not a missing reply.
    auto [server, client] = testing::makePipePair();
    std::atomic<bool> stop{false};
    std::mutex writeMutex;
    ASSERT_TRUE(writePipeText(server, "{not json", stop, writeMutex, nullptr));
    EXPECT_THROW(readServiceReply(platformPipeIoAccess(), client, stop, 300), std::runtime_error);
}

}  // namespace
}  // namespace host
