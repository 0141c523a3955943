// The clipboard of a stream session as the interactive worker makes it, on the simulated
// machine: a copy of virtual files (another program's file group on the clipboard) sent to the
// client from the session user's own storage folder, and the worker's own desktop check.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/system/clipboard_write.h"
#include "clipboard/model/system/ole_clipboard.h"
#include "clipboard/model/system/snapshot.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "host/worker/worker_main_loop.h"

namespace host {
namespace {

namespace cb = host::clipboard;
namespace fs = std::filesystem;

// The clip.packet payloads the worker sends to the service, in order.
class Sent {
public:
    void add(const std::string& text) {
        Json message = parseControlJson(text);
        if (jsonString(&jsonMember(&message, "type")) != "clip.packet") return;
        std::lock_guard lock(mutex_);
        payloads_.push_back(jsonMember(&message, "payload"));
        changed_.notify_all();
    }
    // The first payload of `type` (with that "index" when given) or of "clipboard.error"; null
    // after 20 s.
    Json waitFor(const std::string& type, double index = -1) {
        std::unique_lock lock(mutex_);
        Json found;
        changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const Json& p : payloads_) {
                const std::string t = jsonString(&jsonMember(&p, "type"));
                if ((t == type && (index < 0 || jsonNumber(&jsonMember(&p, "index"), -1) == index)) ||
                    t == "clipboard.error") {
                    found = p;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<Json> all() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> payloads_;
};

// alice signed in at the console, its desktop locked or not.
void signInAtTheConsole(bool locked) {
    SimulatedSession console;
    console.id = 1;
    console.state = SessionState::Active;
    console.userName = "alice";
    console.console = true;
    console.locked = locked;
    writeSimulatedSessions({console});
}

// The worker's clipboard made as the worker makes it, ready with the rich formats.
std::unique_ptr<ClipboardWorker> readyWorker(Sent& sent) {
    std::unique_ptr<ClipboardWorker> worker =
        makeSessionClipboardWorker("sess-1", [&sent](const std::string& text) { sent.add(text); });
    for (int i = 0; i < 5000 && worker->window() == 0 && !worker->stopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker->handleMessage(
        parseControlJson(
            R"({"type":"clipboard.ready","protocol":"clipboard-v1","sessionId":"sess-1",)"
            R"("clipboardPolicy":{"textToLocal":true,"filesToLocal":true,"textToRemote":true,"filesToRemote":true},)"
            R"("limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,)"
            R"("maxTextBytes":65536,"maxTextUnits":65536,"formatsProfile":2,"chunkBytes":46080,"maxEntries":10000,)"
            R"("windowUnits":32,"windowBytes":1048576,"pullProfile":1,"maxOffers":2}})"),
        1);
    for (int i = 0; i < 5000 && !worker->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return worker;
}

TEST(WorkerClipboard, VirtualFilesAreSentFromTheUsersOwnFolder) {
    ScopedLinuxRoot root;
    signInAtTheConsole(false);

    // Another program's virtual files: a file group on the clipboard, read through its streams.
    const fs::path source = root.path() / "archive";
    fs::create_directories(source / "dir");
    std::ofstream(source / "dir" / "a.txt") << "alpha";
    std::ofstream(source / "b.bin") << std::string(70000, 'b');
    const std::vector<cb::TreeEntry> entries = {
        {u"dir", (source / "dir").u16string(), true, 0, 0},
        {u"dir\\a.txt", (source / "dir" / "a.txt").u16string(), false, 5, 0},
        {u"b.bin", (source / "b.bin").u16string(), false, 70000, 0},
    };
    // The copying program's thread keeps its OLE window, which owns the clipboard, until the end.
    std::mutex copierMutex;
    std::condition_variable copierChanged;
    bool published = false, done = false;
    std::thread copier([&] {
        // OleSetClipboard as another program calls it, not the host's own publication.
        cb::PullDataObject* object = cb::createLocalTreeObject(entries);
        EXPECT_GE(cb::sharedOleClipboard().setClipboard(object), 0);
        object->release();
        std::unique_lock lock(copierMutex);
        published = true;
        copierChanged.notify_all();
        copierChanged.wait(lock, [&] { return done; });
        cb::sharedOleClipboard().setClipboard(nullptr);  // OleSetClipboard(NULL): its object goes
    });
    struct Join {
        std::thread& thread;
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& done;
        ~Join() {
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            changed.notify_all();
            thread.join();
        }
    } join{copier, copierMutex, copierChanged, done};
    {
        std::unique_lock lock(copierMutex);
        copierChanged.wait(lock, [&] { return published; });
    }
    // The simulated OLE clipboard serves data objects within one process only, so the copying
    // program is this one: its object is read as another program's, not as the worker's own.
    struct ForeignObjects {
        std::function<bool()> previous = cb::setOwnDataObjectCheck([] { return false; });
        ~ForeignObjects() { cb::setOwnDataObjectCheck(std::move(previous)); }
    } foreign;

    Sent sent;
    std::unique_ptr<ClipboardWorker> worker = readyWorker(sent);
    ASSERT_TRUE(worker->ready());

    worker->handleMessage(parseControlJson(R"({"type":"clipboard.read","requestId":"r-1"})"), 1);
    // Without pull offers a tree is pushed: announced, its items sent, then committed.
    const Json begin = sent.waitFor("clipboard.begin");
    ASSERT_TRUE(begin.isObject()) << "no answer to the read";
    ASSERT_EQ(jsonString(&jsonMember(&begin, "type")), "clipboard.begin") << jsonString(&jsonMember(&begin, "reason"));
    EXPECT_EQ(jsonString(&jsonMember(&begin, "format")), "tree");
    EXPECT_EQ(jsonNumber(&jsonMember(&begin, "files"), 0), 2);
    EXPECT_EQ(jsonNumber(&jsonMember(&begin, "bytes"), 0), 70005);
    // The client's acknowledgement of the last item frees the whole window.
    ASSERT_TRUE(sent.waitFor("clipboard.item.end", 1).isObject());
    worker->handleMessage(parseControlJson(R"({"type":"clipboard.item.ack","requestId":"r-1","index":1})"), 1);
    ASSERT_TRUE(sent.waitFor("clipboard.commit").isObject());
    std::map<double, std::string> digests;
    for (const Json& p : sent.all())
        if (jsonString(&jsonMember(&p, "type")) == "clipboard.item.end")
            digests[jsonNumber(&jsonMember(&p, "index"), -1)] = jsonString(&jsonMember(&p, "sha256"));
    // sha256sum of "alpha" and of 70000 times "b".
    EXPECT_EQ(digests, (std::map<double, std::string>{
                           {0, "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8"},
                           {1, "e17a5aac4901b92f9dc2e602fd96e40ad98697213ec71392f66042541e8434ea"}}));

    // Staged in the session user's own storage folder while the transfer lasts.
    const fs::path storage(cb::clipboardLocalStorageFolder());
    auto stagedFolders = [&] {
        std::vector<fs::path> staged;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(storage, error))
            if (entry.path().filename().string().rfind("source-", 0) == 0) staged.push_back(entry.path());
        return staged;
    };
    const std::vector<fs::path> staged = stagedFolders();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(fs::file_size(staged[0] / "b.bin"), 70000u);

    worker->handleMessage(parseControlJson(R"({"type":"clipboard.complete","requestId":"r-1"})"), 1);
    worker.reset();
    // The staged copy goes with the transfer.
    EXPECT_TRUE(stagedFolders().empty());
}

// The worker's own desktop check: once the console is locked the secure desktop is the input
// desktop, and nothing of the clipboard is sent.
TEST(WorkerClipboard, ALockedConsoleRefusesTheRead) {
    ScopedLinuxRoot root;
    signInAtTheConsole(false);
    Sent sent;
    std::unique_ptr<ClipboardWorker> worker = readyWorker(sent);
    ASSERT_TRUE(worker->ready());
    signInAtTheConsole(true);
    worker->handleMessage(parseControlJson(R"({"type":"clipboard.read","requestId":"r-1"})"), 1);
    const Json answer = sent.waitFor("clipboard.begin");
    ASSERT_TRUE(answer.isObject()) << "no answer to the read";
    EXPECT_EQ(jsonString(&jsonMember(&answer, "type")), "clipboard.error");
    EXPECT_EQ(jsonString(&jsonMember(&answer, "reason")), "no_interactive_session");
}

}  // namespace
}  // namespace host
