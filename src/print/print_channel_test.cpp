// The print-v1 channel against a recording sender: the limits a client may announce, the pacing
// of chunks by acknowledgements, cancels and results, and what closing logs.
#include "print/print_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "print/print_action_testing.h"

namespace host {
namespace {

constexpr char kSession[] = "s-1";

struct Harness {
    std::vector<std::string> sent;
    bool refuse = false;
    std::size_t capacity = SIZE_MAX;  // refuses once this many texts went out
    int setups = 0;
    int teardowns = 0;
    PrintSetup outcome = PrintSetup::ready;
    std::unique_ptr<PrintChannel> channel = std::make_unique<PrintChannel>(
        kSession,
        [this](const std::string& text) {
            if (refuse || sent.size() >= capacity) return false;
            sent.push_back(text);
            return true;
        },
        [this] {
            ++setups;
            return outcome;
        },
        [this] { ++teardowns; });

    bool handle(const std::string& text) { return channel->handleMessage(parseControlJson(text)); }
    bool ready(const std::string& limits) {
        return handle(std::string(R"({"type":"print.ready","sessionId":"s-1","protocol":"print-v1","limits":)") + limits +
                      "}");
    }
    std::vector<Json> sentJson() const {
        std::vector<Json> out;
        for (const std::string& s : sent) out.push_back(parseControlJson(s));
        return out;
    }
};

// A job over bytes 0, 1, 2, ... held in memory.
PrintJob memoryJob(const std::string& id, std::size_t size, bool failReads = false) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
    for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 7);
    PrintJob job;
    job.jobId = id;
    job.sha256 = std::string(64, 'a');
    job.title = "Report \"Q3\"";
    job.size = size;
    job.read = [bytes, failReads](std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
        if (failReads || offset + length > bytes->size()) return false;
        std::copy(bytes->begin() + static_cast<std::ptrdiff_t>(offset),
                  bytes->begin() + static_cast<std::ptrdiff_t>(offset + length), out);
        return true;
    };
    return job;
}

TEST(PrintChannel, ReadyLimitsOutOfRangeEndTheChannel) {
    struct Case {
        const char* name;
        std::string limits;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"smallest limits", R"({"chunkBytes":1024,"windowChunks":1,"maxJobBytes":1})", true},
        {"largest limits", R"({"chunkBytes":131072,"windowChunks":64,"maxJobBytes":1099511627776})", true},
        {"chunk below", R"({"chunkBytes":1023,"windowChunks":8,"maxJobBytes":100})", false},
        {"chunk above", R"({"chunkBytes":131073,"windowChunks":8,"maxJobBytes":100})", false},
        {"chunk fraction", R"({"chunkBytes":1024.5,"windowChunks":8,"maxJobBytes":100})", false},
        {"window zero", R"({"chunkBytes":1024,"windowChunks":0,"maxJobBytes":100})", false},
        {"window above", R"({"chunkBytes":1024,"windowChunks":65,"maxJobBytes":100})", false},
        {"max job zero", R"({"chunkBytes":1024,"windowChunks":8,"maxJobBytes":0})", false},
        {"max job above", R"({"chunkBytes":1024,"windowChunks":8,"maxJobBytes":1099511627777})", false},
        {"limit as text", R"({"chunkBytes":"1024","windowChunks":8,"maxJobBytes":100})", false},
        {"no limits", "null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        EXPECT_EQ(h.ready(c.limits), c.accepted);
        EXPECT_EQ(h.setups, c.accepted ? 1 : 0);
    }
}

TEST(PrintChannel, ReadyFromAnotherSessionOrProtocolOrTwiceEndsTheChannel) {
    Harness other;
    EXPECT_FALSE(other.handle(
        R"({"type":"print.ready","sessionId":"s-2","protocol":"print-v1","limits":{"chunkBytes":1024,"windowChunks":1,"maxJobBytes":1}})"));
    Harness protocol;
    EXPECT_FALSE(protocol.handle(
        R"({"type":"print.ready","sessionId":"s-1","protocol":"print-v2","limits":{"chunkBytes":1024,"windowChunks":1,"maxJobBytes":1}})"));
    Harness early;
    EXPECT_FALSE(early.handle(R"({"type":"print.ack","jobId":"x","offset":1})"));

    Harness twice;
    ASSERT_TRUE(twice.ready(R"({"chunkBytes":1024,"windowChunks":1,"maxJobBytes":1099511627776})"));
    EXPECT_EQ(twice.channel->maxJobBytes(), kPrintJobMaxBytes);
    EXPECT_EQ(twice.sent, std::vector<std::string>{R"({"type":"print.queue","state":"ready"})"});
    EXPECT_FALSE(twice.ready(R"({"chunkBytes":1024,"windowChunks":1,"maxJobBytes":1})"));
    twice.channel->close();
    EXPECT_EQ(twice.teardowns, 1);  // the session printer goes with the channel
}

TEST(PrintChannel, UnavailableQueueNamesTheSetupFailure) {
    struct Case {
        PrintSetup outcome;
        const char* reason;
    };
    for (const Case& c : std::vector<Case>{{PrintSetup::driverUnavailable, "print_driver_unavailable"},
                                           {PrintSetup::spoolerUnavailable, "print_spooler_unavailable"},
                                           {PrintSetup::nameConflict, "print_name_conflict"},
                                           {PrintSetup::failed, "print_setup_failed"}}) {
        SCOPED_TRACE(c.reason);
        Harness h;
        h.outcome = c.outcome;
        ASSERT_TRUE(h.ready(R"({"chunkBytes":1024,"windowChunks":1,"maxJobBytes":10})"));
        EXPECT_EQ(h.sent.back(), std::string(R"({"type":"print.queue","state":"unavailable","reason":")") + c.reason + "\"}");
        h.channel->appendJob(memoryJob("j", 10));
        h.channel->pump();
        EXPECT_EQ(h.sent.size(), 1u);  // nothing is ever sent while unavailable
        h.channel->close();
        EXPECT_EQ(h.teardowns, 0);
    }
}

TEST(PrintChannel, ThreeThousandBytesGoOutAsOneChunkPerAcknowledgement) {
    PrintActionRecorder actions;
    Harness h;
    ASSERT_TRUE(h.ready(R"({"chunkBytes":1024,"windowChunks":1,"maxJobBytes":100000})"));
    h.channel->appendJob(memoryJob("job1", 3000));
    h.channel->pump();
    ASSERT_EQ(h.sent.size(), 3u);  // queue, job, first chunk
    EXPECT_EQ(h.sent[1], R"({"type":"print.job","jobId":"job1","format":"pdf","size":3000,"title":"Report \"Q3\""})");

    // Acknowledgements outside the window change nothing: equal to the acknowledged offset, or
    // beyond what was sent, or for another job, or not whole.
    for (const char* ack : {R"({"type":"print.ack","jobId":"job1","offset":0})",
                            R"({"type":"print.ack","jobId":"job1","offset":1025})",
                            R"({"type":"print.ack","jobId":"other","offset":1024})",
                            R"({"type":"print.ack","jobId":"job1","offset":1023.5})"}) {
        ASSERT_TRUE(h.handle(ack));
        h.channel->pump();
        EXPECT_EQ(h.sent.size(), 3u) << ack;
    }
    ASSERT_TRUE(h.handle(R"({"type":"print.ack","jobId":"job1","offset":1024})"));
    h.channel->pump();
    ASSERT_TRUE(h.handle(R"({"type":"print.ack","jobId":"job1","offset":2048})"));
    h.channel->pump();

    const std::vector<Json> sent = h.sentJson();
    ASSERT_EQ(sent.size(), 6u);
    std::vector<std::uint8_t> whole;
    const std::vector<double> offsets = {0, 1024, 2048};
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& chunk = sent[2 + i];
        EXPECT_EQ(jsonString(&jsonMember(&chunk, "type")), "print.chunk");
        EXPECT_EQ(jsonNumber(&jsonMember(&chunk, "offset"), -1), offsets[i]);
        const auto data = decodeBase64Bounded(jsonString(&jsonMember(&chunk, "data")));
        ASSERT_TRUE(data);
        EXPECT_EQ(data->size(), i < 2 ? 1024u : 952u);
        whole.insert(whole.end(), data->begin(), data->end());
    }
    // "print.end" follows the last chunk at once, without waiting for its acknowledgement.
    EXPECT_EQ(h.sent[5], std::string(R"({"type":"print.end","jobId":"job1","sha256":")") + std::string(64, 'a') + "\"}");
    ASSERT_EQ(whole.size(), 3000u);
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], static_cast<std::uint8_t>(i * 7));
    EXPECT_EQ(actions.stages(), std::vector<std::uint32_t>{4});
    EXPECT_FALSE(h.channel->busy());
}

TEST(PrintChannel, RefusedSendsAreRetriedFromTheSamePoint) {
    Harness h;
    ASSERT_TRUE(h.ready(R"({"chunkBytes":1024,"windowChunks":64,"maxJobBytes":100000})"));
    h.channel->skip("print_job_too_large");
    h.channel->appendJob(memoryJob("j", 2000));
    h.refuse = true;
    h.channel->pump();
    h.refuse = false;
    h.channel->pump();
    const std::vector<Json> sent = h.sentJson();
    ASSERT_EQ(sent.size(), 6u);  // queue, skipped, job, two chunks, end
    EXPECT_EQ(h.sent[1], R"({"type":"print.skipped","reason":"print_job_too_large"})");
    EXPECT_EQ(jsonNumber(&jsonMember(&sent[3], "offset"), -1), 0);
    EXPECT_EQ(jsonNumber(&jsonMember(&sent[4], "offset"), -1), 1024);
}

// A job whose reads are recorded by offset.
PrintJob countedJob(const std::string& id, std::size_t size, std::vector<std::uint64_t>& reads) {
    PrintJob job = memoryJob(id, size);
    job.read = [&reads, read = job.read](std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
        reads.push_back(offset);
        return read(offset, out, length);
    };
    return job;
}

// A full relay keeps the encoded chunk waiting: each part of a job is read and encoded once
// however often the relay refuses it, and a cancel drops the waiting chunk with its job.
TEST(PrintChannel, AChunkTheRelayRefusesWaitsEncoded) {
    Harness h;
    ASSERT_TRUE(h.ready(R"({"chunkBytes":1024,"windowChunks":64,"maxJobBytes":100000})"));
    std::vector<std::uint64_t> reads;
    h.channel->appendJob(countedJob("j", 3000, reads));
    h.capacity = 3;  // queue, job, first chunk
    for (int i = 0; i < 4; ++i) {
        h.channel->pump();
        EXPECT_TRUE(h.channel->waitingForRelay());
    }
    EXPECT_EQ(reads, (std::vector<std::uint64_t>{0, 1024}));
    h.capacity = SIZE_MAX;
    h.channel->pump();
    EXPECT_FALSE(h.channel->waitingForRelay());
    EXPECT_EQ(reads, (std::vector<std::uint64_t>{0, 1024, 2048}));
    const std::vector<Json> sent = h.sentJson();
    ASSERT_EQ(sent.size(), 6u);  // queue, job, three chunks, end
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(jsonNumber(&jsonMember(&sent[2 + i], "offset"), -1), static_cast<double>(1024 * i));
    EXPECT_EQ(jsonString(&jsonMember(&sent[5], "type")), "print.end");

    std::vector<std::uint64_t> otherReads;
    h.channel->appendJob(countedJob("k", 2000, reads));
    h.channel->appendJob(countedJob("m", 100, otherReads));
    h.capacity = h.sent.size() + 2;  // job, first chunk
    h.channel->pump();
    ASSERT_TRUE(h.channel->waitingForRelay());
    ASSERT_TRUE(h.handle(R"({"type":"print.cancel","jobId":"k"})"));
    h.capacity = SIZE_MAX;
    h.channel->pump();
    const std::vector<Json> after = h.sentJson();
    ASSERT_EQ(after.size(), 11u);  // k's job and chunk, then m's job, chunk and end
    EXPECT_EQ(jsonString(&jsonMember(&after[9], "type")), "print.chunk");
    EXPECT_EQ(jsonString(&jsonMember(&after[9], "jobId")), "m");
    EXPECT_EQ(jsonNumber(&jsonMember(&after[9], "offset"), -1), 0);
    EXPECT_EQ(otherReads, (std::vector<std::uint64_t>{0}));
}

TEST(PrintChannel, CancelResultAndUnreadableJobs) {
    PrintActionRecorder actions;
    Harness h;
    ASSERT_TRUE(h.ready(R"({"chunkBytes":1024,"windowChunks":1,"maxJobBytes":100000})"));
    h.channel->appendJob(memoryJob("a", 5000));
    h.channel->appendJob(memoryJob("b", 10, true));
    h.channel->appendJob(memoryJob("c", 10));
    h.channel->pump();
    ASSERT_TRUE(h.handle(R"({"type":"print.cancel","jobId":"b"})"));  // not the current job
    ASSERT_TRUE(h.handle(R"({"type":"print.cancel","jobId":"a"})"));
    h.channel->pump();
    for (const char* result : {"printed", "saved", "cancelled", "failed"})
        ASSERT_TRUE(h.handle(std::string(R"({"type":"print.result","jobId":"zz","result":")") + result + "\"}"));

    std::vector<std::string> types;
    for (const Json& m : h.sentJson()) types.push_back(jsonString(&jsonMember(&m, "type")));
    // a: announced and one chunk, then cancelled (no end); b: announced, unreadable, cancelled
    // toward the client; c: whole.
    EXPECT_EQ(types, (std::vector<std::string>{"print.queue", "print.job", "print.chunk", "print.job", "print.cancel",
                                               "print.job", "print.chunk", "print.end"}));
    std::vector<std::pair<std::uint32_t, bool>> staged;
    for (const PrintActionRecord& r : actions.records()) staged.emplace_back(r.stage, r.ok);
    EXPECT_EQ(staged, (std::vector<std::pair<std::uint32_t, bool>>{
                          {8, true}, {26, false}, {4, true}, {21, true}, {22, true}, {23, false}, {24, false}}));
}

TEST(PrintChannel, ClosingCountsUndeliveredJobsOnlyAfterReady) {
    PrintActionRecorder actions;
    {
        Harness before;
        before.channel->appendJob(memoryJob("x", 10));
        before.channel->close();
    }
    EXPECT_TRUE(actions.records().empty());

    Harness h;
    ASSERT_TRUE(h.ready(R"({"chunkBytes":1024,"windowChunks":1,"maxJobBytes":100000})"));
    for (const char* id : {"one", "two", "three"}) h.channel->appendJob(memoryJob(id, 4000));
    h.channel->pump();  // "one" is in progress, two wait
    h.channel->close();
    h.channel->close();
    const std::vector<PrintActionRecord> records = actions.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].stage, 25u);
    EXPECT_TRUE(records[0].ok);
    EXPECT_EQ(records[0].expected, 3u);
    EXPECT_EQ(h.teardowns, 1);
}

}  // namespace
}  // namespace host
