/*
 * Exercises the helper over in-memory pipes, with recording fakes for the file system and
 * callbacks for labels and the shell. Except in the end-to-end test, control frames are queued
 * before run() is called on the test's own thread, and the events and logged calls are compared
 * afterwards. The end-to-end test puts the service's bridge on the other end of the pipes and runs
 * the helper on a second thread.
 */
#include "drive/fs/fs_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "drive/drive_testing.h"
#include "drive/fs/fs_bridge.h"
#include "drive/fs/fs_testing.h"
#include "drive/webdav/dav_testing.h"

namespace host::drive::fs {
namespace {

using drive::testing::eventually;
using testing::BytePipe;

// The prefix is eight characters long, so substr(8, 1) in the label log yields the first letter of
// the tail, here T.
const std::string kFsHelperToken = "Zorvane-" + std::string(43, 'T');

// Locked because the end-to-end test reads the log while the helper's thread adds to it; all()
// returns a copy, so callers compare without holding the lock.
struct FsLog {
    std::mutex lock;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return calls;
    }
};

// A file system that mounts with the status and letter the test gives and records its calls.
class FakeFs : public MountedFs {
public:
    FakeFs(FsLog& log, MountOptions options, std::uint32_t status, std::u16string letter)
        : log_(log), options_(std::move(options)), status_(status), letter_(std::move(letter)) {}
    // The letter is handed out whatever the status is, which lets a test combine success with an
    // empty letter.
    std::uint32_t mount(std::u16string& letter) override {
        log_.add("mount " + options_.share + (options_.readOnly ? " ro" : " rw"));
        letter = letter_;
        return status_;
    }
    void unmount() override { log_.add("unmount " + options_.share); }
    void setClosing() override {}
    // Must match the volume that the rig's checkRoot expects, or each open would be refused.
    std::u16string volumeName() override { return u"\\Device\\Volume{1}"; }
    void setReadOnly(bool readOnly) override { log_.add(std::string("readOnly ") + (readOnly ? "true" : "false")); }

private:
    // Held by reference, so the log must outlive the file system; HelperRig ensures this through
    // its member order.
    FsLog& log_;
    MountOptions options_;
    std::uint32_t status_;
    std::u16string letter_;
};

// The helper is declared last and so destroyed first, while the pipes and the log its callbacks
// use still exist.
struct HelperRig {
    BytePipe toHelper;
    BytePipe fromHelper;
    FsLog log;
    // The factory reads status and letter when a mount is handled, so a test can set them after
    // building the rig.
    std::atomic<std::uint32_t> status{0};
    std::u16string letter = u"E";
    std::unique_ptr<Helper> helper;

    explicit HelperRig(bool available = true, bool withFileSystem = true) {
        Helper::Services services;
        services.fileSystemAvailable = available;
        if (withFileSystem) {
            services.makeFs = [this](Backend&, MountOptions options) {
                return std::make_unique<FakeFs>(log, std::move(options), status.load(), letter);
            };
        }
        // The other two label callbacks stay empty, which the helper skips, so only removals show
        // in the log.
        services.labels.remove = [this](const std::string& token) { log.add("label removed " + token.substr(8, 1)); };
        // Passes only for the root built from letter E and the fake's volume name, so an "opened"
        // event without an error shows that both reached the check intact.
        services.checkRoot = [](const std::u16string& root, const std::u16string& volume) {
            return root == u"E:\\" && volume == u"\\Device\\Volume{1}";
        };
        services.openFolder = [](const std::u16string&) { return std::string(); };
        helper = std::make_unique<Helper>(
            std::move(services),
            Helper::Transport{toHelper.reader(), [this](const std::vector<std::uint8_t>& b) { return fromHelper.write(b); }});
    }
    void control(const std::string& text) { toHelper.write(wire::encodeFrame(wire::controlFrame(text))); }
    std::vector<std::string> events() {
        std::vector<std::string> texts;
        // Closing first lets the loop below end after the last frame, so call this only once the
        // helper has finished sending.
        fromHelper.close();
        wire::Frame frame;
        while (wire::readFrame(fromHelper.reader(), frame)) texts.push_back(frame.text);
        return texts;
    }
};

TEST(DriveFsHelper, WithoutWinFspSaysUnavailableAndReadsNothing) {
    HelperRig rig(false);
    rig.control(R"({"type":"stop"})");
    EXPECT_EQ(rig.helper->run(), 3);
    EXPECT_EQ(rig.events(), std::vector<std::string>{R"({"type":"unavailable","error":"winfsp_missing"})"});
    // A running reader would have consumed the queued frame; a byte left in the pipe shows that
    // none was started.
    std::uint8_t byte = 0;
    EXPECT_EQ(rig.toHelper.read(&byte, 1), 1u) << "the service's frame is still unread";
}

TEST(DriveFsHelper, ControlMessagesInOrderUntilStop) {
    HelperRig rig;
    rig.status = 0;
    const std::string t = kFsHelperToken;
    // Here readOnly is a string rather than a boolean, so the mount is refused before a file
    // system is made and the log shows one mount, not two.
    rig.control(R"({"type":"mount","token":")" + t + R"(","id":"s1","label":"Docs","readOnly":"true"})");
    rig.control(R"({"type":"mount","token":")" + t + R"(","id":"s1","label":"Docs","readOnly":true})");
    // A value that is not a boolean counts as false, so the log gets "readOnly false".
    rig.control(R"({"type":"readOnly","token":")" + t + R"(","value":"yes"})");
    // The extra member x makes four members instead of three, and the id in the next message is
    // one above the largest 32-bit value. Neither gets an event, so the first "opened" carries id
    // 7.
    rig.control(R"({"type":"open","token":")" + t + R"(","id":5,"x":1})");
    rig.control(R"({"type":"open","token":")" + t + R"(","id":4294967296})");
    rig.control(R"({"type":"open","token":")" + t + R"(","id":7})");
    // A well-formed token that was never mounted is answered, unlike a malformed message.
    rig.control(R"({"type":"open","token":")" + ("Zorvane-" + std::string(43, 'U')) + R"(","id":8})");
    rig.control(R"({"type":"stop"})");
    // This sits behind the stop, so it is never handled. The share is still released when run()
    // ends, which logs the unmount and the label removal but sends no "unmounted" event.
    rig.control(R"({"type":"unmount","token":")" + t + R"("})");
    rig.toHelper.close();
    EXPECT_EQ(rig.helper->run(), 0);
    const std::vector<std::string> expected = {
        R"({"type":"ready"})",
        R"({"type":"failed","token":")" + t + R"(","error":"drive_map_failed","status":0})",
        R"({"type":"mounted","token":")" + t + R"(","letter":"E"})",
        R"({"type":"opened","id":7,"token":")" + t + R"(","error":""})",
        R"({"type":"opened","id":8,"token":")" + ("Zorvane-" + std::string(43, 'U')) + R"(","error":"drive_share_unknown"})",
    };
    EXPECT_EQ(rig.events(), expected) << "nothing after stop is handled, no unmounted is sent";
    const std::vector<std::string> calls = {"mount s1 ro", "readOnly false", "unmount s1", "label removed T"};
    EXPECT_EQ(rig.log.all(), calls);
}

// The first two cases differ only in the error code that the status selects; 0xC000000E is
// 3221225486 in decimal. The third reports success without a letter, which the helper also treats
// as a failure.
TEST(DriveFsHelper, FailedMountsReportTheirStatus) {
    struct Case {
        std::uint32_t status;
        std::u16string letter;
        std::string event;
    };
    const std::string t = kFsHelperToken;
    const Case cases[] = {
        {0xC000000Eu, u"", R"({"type":"failed","token":")" + t + R"(","error":"drive_letter_unavailable","status":3221225486})"},
        {0xC00000BBu, u"", R"({"type":"failed","token":")" + t + R"(","error":"drive_map_failed","status":3221225659})"},
        {0, u"", R"({"type":"failed","token":")" + t + R"(","error":"drive_map_failed","status":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        HelperRig rig;
        rig.status = c.status;
        rig.letter = c.letter;
        rig.control(R"({"type":"mount","token":")" + t + R"(","id":"s1","label":"Docs","readOnly":false})");
        rig.toHelper.close();
        EXPECT_EQ(rig.helper->run(), 0);
        const std::vector<std::string> events = rig.events();
        // The "ready" event comes first, then the failure.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], c.event);
        // A file system whose mount failed is still unmounted once, and its label is removed.
        EXPECT_EQ(rig.log.all(), (std::vector<std::string>{"mount s1 rw", "unmount s1", "label removed T"}));
    }
}

TEST(DriveFsHelper, WithoutAFileSystemInTheBuildAMountFailsAndTheHelperGoesOn) {
    // With no factory the helper reports 0xC00000BB, which is 3221225659, and stores no share. The
    // open that follows therefore finds the token unknown, and its answer shows that the loop went
    // on.
    HelperRig rig(true, false);
    const std::string t = kFsHelperToken;
    rig.control(R"({"type":"mount","token":")" + t + R"(","id":"s1","label":"Docs","readOnly":false})");
    rig.control(R"({"type":"open","token":")" + t + R"(","id":3})");
    rig.toHelper.close();
    EXPECT_EQ(rig.helper->run(), 0);
    const std::vector<std::string> expected = {
        R"({"type":"ready"})",
        R"({"type":"failed","token":")" + t + R"(","error":"drive_map_failed","status":3221225659})",
        R"({"type":"opened","id":3,"token":")" + t + R"(","error":"drive_share_unknown"})",
    };
    EXPECT_EQ(rig.events(), expected);
}

// The service's bridge and the helper over in-memory pipes, with the real request table and an
// in-process client keeping the folder.
TEST(DriveFsHelper, BridgeAndHelperEndToEnd) {
    webdav::testing::FakeDrive drive;
    drive.put("a.txt", "hello");
    testing::TableClient client(drive);
    HelperRig rig;
    std::atomic<int> died{0};
    auto bridge = std::make_unique<FsBridge>(
        client.table(),
        FsBridge::Pipes{rig.fromHelper.reader(),
                        [&](const std::vector<std::uint8_t>& b) { return rig.toHelper.write(b); },
                        [&] { rig.toHelper.close(); }},
        [&] { ++died; });
    // run() blocks until the helper stops, so it needs its own thread while the bridge is used
    // from this one.
    auto run = std::async(std::launch::async, [&] { return rig.helper->run(); });
    ASSERT_EQ(bridge->waitReady(20000), "");
    MountRequest request;
    request.token = kFsHelperToken;
    request.shareId = "s1";
    request.name = "Docs";
    const MountOutcome outcome = bridge->mountShare(request, 25000);
    EXPECT_EQ(outcome.letter, "E");
    EXPECT_EQ(outcome.error, "");

    Request read;
    read.op = Op::Read;
    read.share = "s1";
    read.path = "a.txt";
    read.length = 5;
    // Calls the backend directly, as FakeFs has no file operations; the request crosses the pipes
    // to the table and the response comes back through the reader thread.
    Result result = rig.helper->backend().call(read).get();
    EXPECT_EQ(std::string(result.data.begin(), result.data.end()), "hello");
    EXPECT_EQ(bridge->openShare(kFsHelperToken), "");

    bridge->setReadOnly(kFsHelperToken, true);
    Request write;
    write.op = Op::Write;
    write.share = "s1";
    write.path = "a.txt";
    // If this byte got through, the stored text would no longer be "hello", which the last check
    // of the test compares.
    write.data = {'j'};
    EXPECT_EQ(rig.helper->backend().call(write).get().error, "drive_read_only");
    // The helper handles the control message on its own thread, so the log entry may appear only
    // after the write has been refused; hence the polling.
    EXPECT_TRUE(eventually([&] {
        const auto calls = rig.log.all();
        return std::find(calls.begin(), calls.end(), "readOnly true") != calls.end();
    }));

    EXPECT_TRUE(bridge->unmountShare(kFsHelperToken, 10000));
    bridge->stop();
    EXPECT_EQ(run.get(), 0);
    rig.fromHelper.close();  // the helper process ends, and its output with it
    bridge->shutdown();
    // An orderly stop and shutdown must not be reported as the death of the helper.
    EXPECT_EQ(died.load(), 0);
    EXPECT_EQ(drive.node("a.txt")->bytes, "hello");
}

}  // namespace
}  // namespace host::drive::fs
