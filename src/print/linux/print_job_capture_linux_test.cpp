// Job capture on real files and real loopback connections: the trusted spool folder, stale
// clean-up, the listener's admission, bounds and budget, and stop. Digests are checked with
// sha256sum, outside the code under test.
#include "print/print_job_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/crypto/crypto.h"
#include "foundation/files/data_dir.h"
#include "foundation/events/event_log.h"
#include "foundation/events/event_log_testing.h"
#include "foundation/events/event_reader.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/time/wait_testing.h"
#include "print/print_action_testing.h"
#include "print/print_channel.h"

namespace host {
namespace {

namespace fs = std::filesystem;

int connectTo(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return s;
}

// Sends `size` bytes of a fixed pattern (and writes the same bytes to `copy` when given).
void sendPattern(int s, std::uint64_t size, const fs::path* copy = nullptr) {
    std::vector<char> piece(1 << 20);
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131) >> 3);
    std::ofstream out;
    if (copy) out.open(*copy, std::ios::binary);
    std::uint64_t sent = 0;
    while (sent < size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent));
        std::size_t done = 0;
        while (done < n) {
            const ssize_t k = ::send(s, piece.data() + done, n - done, MSG_NOSIGNAL);
            ASSERT_GT(k, 0);
            done += static_cast<std::size_t>(k);
        }
        if (copy) out.write(piece.data(), static_cast<std::streamsize>(n));
        sent += n;
    }
}

void finish(int s) {
    ::shutdown(s, SHUT_WR);
    char c;
    (void)::recv(s, &c, 1, 0);  // the listener closes when it is done with the job
    ::close(s);
}

struct Capture {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<PrintJob> jobs;
    std::vector<std::string> skipped;

    bool waitFor(std::size_t jobCount, std::size_t skipCount, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, limit, [&] { return jobs.size() >= jobCount && skipped.size() >= skipCount; });
    }
};

class ListenerTest : public LinuxRootTest {
protected:
    void SetUp() override {
        spool = root.path() / "spool";
        store = std::make_unique<PrintJobStore>(spool, budget, false);
    }

    std::uint16_t start(std::function<bool(SocketValue)> peer) {
        PrintListener::Access access;
        access.peerAllowed = [peer = std::move(peer)](SocketValue s, LoopbackOwnerBatch*) { return peer(s); };
        access.jobTitle = [] { return std::string("Quarterly"); };
        access.createJobFile = [this] { return store->createJobFile(); };
        return listener.start(
            access,
            [this](PrintJob job) {
                std::lock_guard<std::mutex> l(capture.lock);
                capture.jobs.push_back(std::move(job));
                capture.changed.notify_all();
            },
            [this](const char* reason) {
                std::lock_guard<std::mutex> l(capture.lock);
                capture.skipped.push_back(reason);
                capture.changed.notify_all();
            },
            budget);
    }

    static bool fromThisProcess(SocketValue s) { return loopbackPeerProcessId(s) == static_cast<std::uint32_t>(::getpid()); }

    fs::path spool;
    std::shared_ptr<PrintBudget> budget = std::make_shared<PrintBudget>();
    std::unique_ptr<PrintJobStore> store;
    Capture capture;
    PrintListener listener;
};

TEST_F(ListenerTest, AJobFromTheSpoolerIsCapturedWithItsDigest) {
    PrintActionRecorder actions;
    const std::uint16_t port = start(fromThisProcess);
    ASSERT_NE(port, 0);
    const fs::path copy = root.path() / "sent.bin";
    const int s = connectTo(port);
    sendPattern(s, 200000 + 17, &copy);
    finish(s);
    ASSERT_TRUE(capture.waitFor(1, 0, std::chrono::seconds(20)));
    PrintJob& job = capture.jobs[0];
    EXPECT_EQ(job.size, 200017u);
    EXPECT_EQ(job.title, "Quarterly");
    EXPECT_EQ(job.jobId.size(), 32u);
    EXPECT_EQ(job.sha256, sha256sumOf(copy));
    std::vector<std::uint8_t> tail(17);
    ASSERT_TRUE(job.read(200000, tail.data(), 17));
    EXPECT_FALSE(job.read(200000, tail.data(), 18));
    EXPECT_FALSE(job.read(200018, tail.data(), 0));
    EXPECT_EQ(budget->openFiles.load(), 1);
    EXPECT_EQ(budget->spooledBytes.load(), 200017u);
    EXPECT_EQ(actions.stages(), std::vector<std::uint32_t>{3});

    // One file, named like a job file, deleted with the last copy of the job.
    std::vector<fs::path> files{fs::directory_iterator(spool), fs::directory_iterator()};
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().size(), 40u);
    capture.jobs.clear();
    EXPECT_TRUE(fs::is_empty(spool));
    EXPECT_EQ(budget->openFiles.load(), 0);
    EXPECT_EQ(budget->spooledBytes.load(), 0u);
}

// The digest is taken beside the writes, piece by piece: jobs of one piece, of a few and of many
// more pieces than are ever in flight, with bytes that never repeat, each against sha256sum.
TEST_F(ListenerTest, EveryPieceOfALongJobIsHashedOnceInOrder) {
    const std::uint16_t port = start(fromThisProcess);
    ASSERT_NE(port, 0);
    std::mt19937 noise(2024);
    for (const std::size_t size : {std::size_t{1}, std::size_t{65536 * 3 + 5}, std::size_t{(5u << 20) + 4099}}) {
        SCOPED_TRACE(size);
        std::vector<char> bytes(size);
        for (char& b : bytes) b = static_cast<char>(noise());
        const fs::path copy = root.path() / "sent.bin";
        {
            std::ofstream out(copy, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        const int s = connectTo(port);
        // Small sends of uneven sizes, so that the listener's pieces are of all sizes too.
        for (std::size_t at = 0, step = 1; at < size; at += step, step = step * 7 % 100003 + 1) {
            step = std::min(step, size - at);
            ASSERT_EQ(::send(s, bytes.data() + at, step, MSG_NOSIGNAL), static_cast<ssize_t>(step));
        }
        finish(s);
        ASSERT_TRUE(capture.waitFor(1, 0, std::chrono::seconds(60)));
        EXPECT_EQ(capture.jobs[0].size, size);
        EXPECT_EQ(capture.jobs[0].sha256, sha256sumOf(copy));
        std::vector<std::uint8_t> back(size);
        ASSERT_TRUE(capture.jobs[0].read(0, back.data(), size));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), reinterpret_cast<const std::uint8_t*>(bytes.data())));
        std::lock_guard<std::mutex> l(capture.lock);
        capture.jobs.clear();
    }
}

// A digest that fails part way abandons the job as any failed receive does: no job, no report,
// no event, and its file is gone.
TEST_F(ListenerTest, ADigestFailingPartWayAbandonsTheJobSilently) {
    CryptoAccess failing = sharedCryptoAccess();
    auto updates = std::make_shared<std::atomic<int>>(0);
    failing.hashData = [updates, real = failing.hashData](CryptoHandle hash, std::span<const std::uint8_t> data) {
        return ++*updates > 12 ? std::int32_t{-1} : real(hash, data);
    };
    store = std::make_unique<PrintJobStore>(spool, budget, false, linuxPrintFileAccess(), &failing);
    PrintActionRecorder actions;
    const std::uint16_t port = start(fromThisProcess);
    ASSERT_NE(port, 0);
    const int s = connectTo(port);
    std::vector<char> piece(1 << 20, 'q');
    // The listener lets go of the connection once the digest fails, so the sends may fail.
    for (int i = 0; i < 8 && ::send(s, piece.data(), piece.size(), MSG_NOSIGNAL) > 0; ++i) {
    }
    finish(s);  // returns once the listener has closed the connection
    EXPECT_GT(updates->load(), 12);
    EXPECT_TRUE(capture.jobs.empty());
    EXPECT_TRUE(capture.skipped.empty());
    EXPECT_TRUE(actions.records().empty());
    EXPECT_TRUE(host::testing::eventually([&] { return budget->openFiles.load() == 0; }));
    EXPECT_TRUE(fs::is_empty(spool));
    EXPECT_EQ(budget->spooledBytes.load(), 0u);
}

TEST_F(ListenerTest, OtherProcessesAndEmptyConnectionsGiveNoJob) {
    PrintActionRecorder actions;
    const std::uint16_t port = start([](SocketValue) { return false; });
    ASSERT_NE(port, 0);
    int s = connectTo(port);
    sendPattern(s, 1000);
    finish(s);
    listener.stop();
    EXPECT_EQ(actions.stages(), std::vector<std::uint32_t>{7});

    actions.clear();
    // A connection that is gone before it is looked at has no owner left to check, so admit
    // every peer here: what is tested is the empty connection.
    const std::uint16_t second = start([](SocketValue) { return true; });
    ASSERT_NE(second, 0);
    ::close(connectTo(second));  // closed without data
    s = connectTo(second);       // handled after it
    sendPattern(s, 10);
    finish(s);
    ASSERT_TRUE(capture.waitFor(1, 0, std::chrono::seconds(20)));
    EXPECT_EQ(actions.stages(), std::vector<std::uint32_t>{3});
    EXPECT_EQ(capture.jobs.size(), 1u);
    EXPECT_TRUE(capture.skipped.empty());
}

TEST_F(ListenerTest, JobOfTheLargestSizeIsCapturedAndOneByteMoreIsSkipped) {
    PrintActionRecorder actions;
    const std::uint16_t port = start(fromThisProcess);
    ASSERT_NE(port, 0);
    int s = connectTo(port);
    sendPattern(s, kPrintJobMaxBytes);
    finish(s);
    ASSERT_TRUE(capture.waitFor(1, 0, std::chrono::seconds(120)));
    EXPECT_EQ(capture.jobs[0].size, kPrintJobMaxBytes);
    capture.jobs.clear();
    s = connectTo(port);
    sendPattern(s, kPrintJobMaxBytes + 1);
    finish(s);
    ASSERT_TRUE(capture.waitFor(0, 1, std::chrono::seconds(120)));
    EXPECT_EQ(capture.skipped, std::vector<std::string>{"print_job_too_large"});
    EXPECT_EQ(actions.stages(), (std::vector<std::uint32_t>{3, 5}));
    EXPECT_TRUE(fs::is_empty(spool));
}

TEST_F(ListenerTest, ANinthJobWaitsWhileEightFilesLive) {
    const std::uint16_t port = start(fromThisProcess);
    ASSERT_NE(port, 0);
    for (int i = 0; i < 8; ++i) {
        const int s = connectTo(port);
        sendPattern(s, 100);
        finish(s);
    }
    ASSERT_TRUE(capture.waitFor(8, 0, std::chrono::seconds(20)));
    const int ninth = connectTo(port);  // waits in the backlog
    sendPattern(ninth, 100);
    ::shutdown(ninth, SHUT_WR);
    EXPECT_FALSE(capture.waitFor(9, 0, std::chrono::milliseconds(400)));
    {
        std::lock_guard<std::mutex> l(capture.lock);
        capture.jobs.erase(capture.jobs.begin());  // one is delivered
    }
    EXPECT_TRUE(capture.waitFor(8, 0, std::chrono::seconds(20)));
    char c;
    (void)::recv(ninth, &c, 1, 0);
    ::close(ninth);
    std::lock_guard<std::mutex> l(capture.lock);
    EXPECT_EQ(capture.jobs.size(), 8u);
    EXPECT_EQ(budget->openFiles.load(), 8);
}

TEST_F(ListenerTest, StopEndsAReceiveAtOnceAndAbandonsTheJob) {
    PrintActionRecorder actions;
    const std::uint16_t port = start(fromThisProcess);
    ASSERT_NE(port, 0);
    const int s = connectTo(port);
    sendPattern(s, 5000);
    // The job file exists once the listener receives; wait for it rather than for a time.
    for (int i = 0; i < 2000 && fs::is_empty(spool); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(fs::is_empty(spool));
    const auto before = std::chrono::steady_clock::now();
    listener.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    ::close(s);
    EXPECT_TRUE(capture.jobs.empty());
    EXPECT_TRUE(actions.records().empty());
    EXPECT_TRUE(fs::is_empty(spool));
}

TEST_F(LinuxRootTest, JobStoreRefusesLinkedAndRelativeFolders) {
    const fs::path real = root.path() / "real";
    fs::create_directories(real / "inner");
    fs::create_symlink(real, root.path() / "link");
    auto budget = std::make_shared<PrintBudget>();
    struct Case {
        const char* name;
        fs::path directory;
        bool protect;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{{"linked parent", root.path() / "link" / "inner", false, "print_storage_untrusted"},
                                           {"linked folder", root.path() / "link", false, "print_storage_untrusted"},
                                           {"relative", "spool/print", false, "print_storage_untrusted"},
                                           {"dot dot", root.path() / ".." / "x" / "print", false, "print_storage_untrusted"},
                                           {"under a file", root.path() / "file" / "print", false, "print_storage_untrusted"}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(root.path() / "file") << "x";
        try {
            PrintJobStore store(c.directory, budget, c.protect);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // The protected folder of the host data directory is trusted.
    PrintJobStore protectedStore(root.path() / "ProgramData" / "Zorvane" / "Host" / "private" / "print", budget, true);
    EXPECT_TRUE(protectedStore.createJobFile() != nullptr);
}

TEST_F(LinuxRootTest, StaleJobFilesAreRemovedByNameOnly) {
    const fs::path spool = root.path() / "spool";
    auto budget = std::make_shared<PrintBudget>();
    PrintJobStore store(spool, budget, false);
    const std::shared_ptr<PrintJobFile> live = store.createJobFile();
    ASSERT_TRUE(live);
    const std::string hex(32, 'a');
    for (const std::string& name : std::vector<std::string>{"job-" + hex + ".pdf", "job-" + std::string(32, '0') + ".pdf",
                                   "job-" + std::string(32, 'A') + ".pdf", "job-" + hex + ".PDF", "other.pdf",
                                   "job-" + hex.substr(1) + ".pdf"})
        std::ofstream(spool / name) << "x";
    fs::create_directory(spool / ("job-" + std::string(32, 'b') + ".pdf"));
    EXPECT_EQ(removeStalePrintJobs(spool, false), 2u);  // the two lower-case ones; the live file stays
    EXPECT_TRUE(fs::exists(spool / ("job-" + std::string(32, 'A') + ".pdf")));
    EXPECT_TRUE(fs::is_directory(spool / ("job-" + std::string(32, 'b') + ".pdf")));
    EXPECT_EQ(std::distance(fs::directory_iterator(spool), fs::directory_iterator()), 6);
    EXPECT_EQ(removeStalePrintJobs(root.path() / "missing", false), 0u);
    // A folder others may write to is not trusted and is left alone.
    std::ofstream(spool / ("job-" + hex + ".pdf")) << "x";
    fs::permissions(spool, fs::perms::all);
    EXPECT_EQ(removeStalePrintJobs(spool, true), 0u);
}


// What outsiders can make the log write: 2 000 "print.result" messages of a remote client at
// 100 a second and 300 connections refused at the print port. The session's start record stays
// readable and the log counts both floods.
TEST_F(ListenerTest, FloodsOfResultsAndRefusedConnectionsAreCountedNotWrittenEach) {
    ensureHostDataDirectories();
    const OperationalLogOn logOn;
    appendOperationalEvent("hostAction", {{"action", 200}, {"ok", 1}, {"stage", 1}, {"width", 1280}, {"height", 720}});
    const std::uint16_t port = start([](SocketValue) { return false; });
    ASSERT_NE(port, 0);
    {
        PrintChannel channel("session-1", [](const std::string&) { return true; }, [] { return PrintSetup::ready; }, {});
        ASSERT_TRUE(channel.handleMessage(parseControlJson(
            R"({"type":"print.ready","sessionId":"session-1","protocol":"print-v1",)"
            R"("limits":{"chunkBytes":65536,"windowChunks":4,"maxJobBytes":1000000}})")));
        for (int i = 0; i < 2000; ++i) {
            channel.handleMessage(parseControlJson(R"({"type":"print.result","jobId":"j","result":"printed"})"));
            if (i < 300) finish(connectTo(port));  // refused: the listener just closes
        }
        channel.close();
    }
    listener.stop();

    const Json log = parseControlJson(readOperationalEvents(sharedOperationalLogAccess()));
    const JsonArray& records = std::get<JsonArray>(log);
    ASSERT_FALSE(records.empty());
    auto value = [](const Json& record, const char* key) {
        const Json& v = jsonMember(&jsonMember(&record, "values"), key);
        return v.isNumber() ? std::get<double>(v) : -1.0;
    };
    EXPECT_EQ(value(records[0], "action"), 200) << "the session start is still there";
    std::map<double, double> occurrences;  // print stage -> occurrences the log stands for
    for (const Json& r : records) {
        if (value(r, "action") != kPrintAction) continue;
        const double dropped = value(r, "dropped");
        occurrences[value(r, "stage")] += dropped >= 0 ? dropped : 1;
    }
    EXPECT_EQ(occurrences[21], 2000);
    EXPECT_EQ(occurrences[7], 300);
    EXPECT_LT(records.size(), 10u);
}

}  // namespace
}  // namespace host
