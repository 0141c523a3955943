// The helper's pipe backend and the service's file-system bridge over a real socket pair, with
// the session's request table and an in-process drive client behind the bridge.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drive/drive_testing.h"
#include "drive/fs/fs_bridge.h"
#include "drive/fs/fs_testing.h"
#include "drive/fs/pipe_backend.h"
#include "drive/webdav/dav_testing.h"
#include "foundation/text/json.h"

namespace host::drive::fs {
namespace {

// Eight characters of prefix and 43 more; the mount request and the helper's "mounted" answer
// carry the same token.
const std::string kFsBridgeSocketToken = "Zorvane-" + std::string(43, 'S');

// Returns 0 for the end of the stream and for an error alike, since a ReadFn has no other way to
// say that no more bytes will come. A read broken off by a signal is neither, so it is tried
// again.
std::size_t readSocket(int fd, std::uint8_t* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

bool writeSocket(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A stream socket may take part of the bytes, hence the loop from done onwards.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A drive whose stat answers wait until the test releases them by path.
class ReleasedDrive : public Backend {
public:
    // Parks the promise under the request's path, whatever the operation, and returns at once, so
    // several requests can be open together.
    std::future<Result> call(Request request) override {
        std::lock_guard guard(lock_);
        held_.emplace_back(request.path, std::promise<Result>());
        return held_.back().second.get_future();
    }
    std::size_t held() {
        std::lock_guard guard(lock_);
        return held_.size();
    }
    // Answers the oldest request held for this path and no other. A path that is not held is
    // passed over silently, so a test must first wait until held() shows that the request has
    // arrived.
    void release(const std::string& path) {
        std::lock_guard guard(lock_);
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (it->first == path) {
                Result result;
                // The path comes back as the entry's name, which lets a test tell whose answer it
                // received.
                result.entry.name = path;
                it->second.set_value(std::move(result));
                held_.erase(it);
                return;
            }
    }

private:
    // Guards held_, as requests may arrive on another thread than the one on which the test
    // releases them.
    std::mutex lock_;
    std::vector<std::pair<std::string, std::promise<Result>>> held_;
};

// The helper's end of the socket: its PipeBackend, and a reader that completes its requests and
// answers each mount with "mounted" on E.
struct SocketHelper {
    // ends[0] belongs to the helper and ends[1] to the bridge.
    int ends[2] = {-1, -1};
    std::unique_ptr<PipeBackend> backend;
    std::thread reader;

    SocketHelper() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // The backend must exist before the reader thread starts, because that thread uses it
        // without a lock or a null check.
        backend = std::make_unique<PipeBackend>([this](const std::vector<std::uint8_t>& b) { return writeSocket(ends[0], b); });
        reader = std::thread([this] {
            const wire::ReadFn read = [this](std::uint8_t* b, std::size_t n) { return readSocket(ends[0], b, n); };
            wire::Frame frame;
            // Responses go to the backend, where they complete a waiting call. Other frames are
            // read as control messages, and those that are not a mount are ignored.
            while (wire::readFrame(read, frame)) {
                if (frame.kind == wire::kResponse) {
                    backend->deliverResponse(frame);
                    continue;
                }
                const Json message = parseControlJson(frame.text);
                if (jsonString(&jsonMember(&message, "type")) == "mount")
                    writeSocket(ends[0], wire::encodeFrame(wire::controlFrame(
                                             R"({"type":"mounted","token":")" +
                                             jsonString(&jsonMember(&message, "token")) + R"(","letter":"E"})")));
            }
            // The stream has ended, so no more answers can come; calls still waiting fail now
            // instead of hanging.
            backend->failAll();
        });
    }
    // The shutdown makes a blocked read return 0, which ends the reader's loop and lets join
    // return.
    ~SocketHelper() {
        ::shutdown(ends[0], SHUT_RDWR);
        // Joined before the descriptors are closed, as the thread still reads from ends[0] and a
        // closed number could be given to another file.
        reader.join();
        ::close(ends[0]);
        ::close(ends[1]);
    }
    // The functions hold a pointer to this helper, so it must outlive the bridge that gets them.
    // The last one shuts down the writing half alone: the helper's reader sees the end of the
    // stream, while answers can still be read from ends[1].
    FsBridge::Pipes pipes() {
        return {[this](std::uint8_t* b, std::size_t n) { return readSocket(ends[1], b, n); },
                [this](const std::vector<std::uint8_t>& b) { return writeSocket(ends[1], b); },
                [this] { ::shutdown(ends[1], SHUT_WR); }};
    }
};

MountRequest fsBridgeSocketShare(bool readOnly) {
    MountRequest r;
    r.token = kFsBridgeSocketToken;
    r.shareId = "s1";
    r.name = "Share";
    r.readOnly = readOnly;
    return r;
}

Request fsBridgeSocketMake(Op op, const std::string& path) {
    Request r;
    r.op = op;
    r.share = "s1";
    r.path = path;
    return r;
}

Result await(std::future<Result> f) { return testing::awaitResult(std::move(f)); }

// Joins the drive, the session's table, the socket and the bridge for one test. The drive is
// passed by reference, so the test declares it first and it goes last.
struct Bridged {
    explicit Bridged(Backend& drive) : client(drive) {
        bridge = std::make_unique<FsBridge>(client.table(), helper.pipes(), [] {});
    }
    // After the stop, shutting the helper's writing half gives a read on the bridge's end its end
    // of stream. The bridge is then destroyed while the helper's socket and the client's table,
    // both of which it was built on, still exist.
    ~Bridged() {
        bridge->stop();
        ::shutdown(helper.ends[0], SHUT_WR);
        bridge.reset();
    }
    testing::TableClient client;
    SocketHelper helper;
    std::unique_ptr<FsBridge> bridge;
};

TEST(DriveFsBridge, OverASocketRepliesOutOfOrderPairWithTheirRequests) {
    ReleasedDrive drive;
    Bridged b(drive);
    ASSERT_EQ(b.bridge->mountShare(fsBridgeSocketShare(false), 25000).letter, "E");
    auto first = b.helper.backend->call(fsBridgeSocketMake(Op::Stat, "first"));
    auto second = b.helper.backend->call(fsBridgeSocketMake(Op::Stat, "second"));
    // Both requests must have reached the drive first, or release("second") could find nothing and
    // the wait below would run out.
    ASSERT_TRUE(drive::testing::eventually([&] { return drive.held() == 2; }));
    drive.release("second");
    EXPECT_EQ(await(std::move(second)).entry.name, "second");
    // The backend takes a request off its list before it completes the future, so the count is
    // already down to the one still held.
    EXPECT_EQ(b.helper.backend->pendingCount(), 1u);
    drive.release("first");
    EXPECT_EQ(await(std::move(first)).entry.name, "first");
}

TEST(DriveFsBridge, OverASocketAReadOnlyShareRefusesChangesInTheService) {
    webdav::testing::FakeDrive drive;
    // Real content under "f" means that a write or delete that got through would show in the bytes
    // checked below.
    drive.put("f", "abc");
    Bridged b(drive);
    // Mounted read-only on the service's side; the helper's backend is not told, so it sends the
    // changes as usual and the refusal comes back over the socket.
    ASSERT_EQ(b.bridge->mountShare(fsBridgeSocketShare(true), 25000).letter, "E");
    Request write = fsBridgeSocketMake(Op::Write, "f");
    write.data = {'x'};
    EXPECT_EQ(await(b.helper.backend->call(write)).error, "drive_read_only");
    EXPECT_EQ(await(b.helper.backend->call(fsBridgeSocketMake(Op::Delete, "f"))).error, "drive_read_only");
    Request read = fsBridgeSocketMake(Op::Read, "f");
    read.length = 3;
    const Result got = await(b.helper.backend->call(read));
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "abc");
    EXPECT_EQ(drive.node("f")->bytes, "abc");
    // The fake drive's list of operations may hold the read alone, which shows that the refusals
    // were made before the client and not by it.
    for (Op op : drive.ops()) EXPECT_EQ(op, Op::Read) << "nothing that changes the share reached the client";
}

}  // namespace
}  // namespace host::drive::fs
