#include "drive/helpers/user_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace host::drive {
namespace {

// A helper that answers `output` and exits with `code`, or hangs until it is terminated.
class FakeProcess : public fs::UserProcess {
public:
    struct Script {
        std::string output;
        std::uint32_t code = 0;
        bool hangs = false;
        std::string written;
        bool inputClosed = false;
        std::uint32_t terminatedWith = 0;
        bool jobClosed = false;
        std::uint32_t waitedMs = 0;
    };
    explicit FakeProcess(Script& s) : s_(s) {}
    std::size_t read(void* buffer, std::size_t capacity) override {
        std::unique_lock<std::mutex> lock(m_);
        if (at_ == s_.output.size()) {
            // A hung helper keeps its output open until its job is closed.
            cv_.wait(lock, [&] { return !s_.hangs || s_.jobClosed; });
            return 0;
        }
        const std::size_t n = std::min(capacity, s_.output.size() - at_);
        std::memcpy(buffer, s_.output.data() + at_, n);
        at_ += n;
        return n;
    }
    bool write(const void* data, std::size_t size) override {
        s_.written.append(static_cast<const char*>(data), size);
        return true;
    }
    void closeInput() override { s_.inputClosed = true; }
    bool wait(std::uint32_t ms) override {
        s_.waitedMs += ms;
        return !s_.hangs || s_.terminatedWith != 0;
    }
    void terminate() override { terminateWith(1); }
    void terminateWith(std::uint32_t code) override { s_.terminatedWith = code; }
    std::optional<std::uint32_t> exitCode() override {
        if (s_.terminatedWith != 0) return s_.terminatedWith;
        return s_.code;
    }
    void closeJob() override {
        std::lock_guard<std::mutex> lock(m_);
        s_.jobClosed = true;
        cv_.notify_all();
    }

private:
    Script& s_;
    std::size_t at_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
};

struct Starts {
    int count = 0;
    std::uint32_t pipeBuffer = 0;
    const HelperStepTexts* texts = nullptr;
    std::u16string helperSwitch;
};

UserHelperStarter fakeStarter(FakeProcess::Script& script, Starts& starts) {
    return [&](std::uint32_t, std::u16string_view helperSwitch, std::uint32_t pipeBuffer, const HelperStepTexts& texts) {
        ++starts.count;
        starts.pipeBuffer = pipeBuffer;
        starts.texts = &texts;
        starts.helperSwitch = helperSwitch;
        return std::make_unique<FakeProcess>(script);
    };
}

std::string jsonOfSize(std::size_t size) {
    // {"p":"xxx..."} padded to the exact size.
    return "{\"p\":\"" + std::string(size - 8, 'x') + "\"}";
}

TEST(UserHelperLaunch, AnswersAndFailures) {
    struct Case {
        const char* name;
        std::string output;
        std::uint32_t code;
        bool hangs;
        const char* failure;  // nullptr: the answer parses
    };
    const Case cases[] = {
        {"answer, exit 0", "{\"results\":[]}\n", 0, false, nullptr},
        {"answer, exit 1", "{\"results\":[]}\n", 1, false, "drive_helper_failed"},
        {"65 536 bytes", jsonOfSize(65536), 0, false, nullptr},
        {"65 537 bytes", jsonOfSize(65537), 0, false, "drive_helper_failed"},
        {"nothing, exit 0", "", 0, false, "Missing control JSON"},
        {"hangs", "{}", 0, true, "drive_helper_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcess::Script script;
        script.output = c.output;
        script.code = c.code;
        script.hangs = c.hangs;
        Starts starts;
        try {
            const Json answer = launchUserHelperProcess(3, "{\"op\":\"sweep\"}", 10000, u"--drive-mount",
                                                        fakeStarter(script, starts));
            EXPECT_EQ(c.failure, nullptr);
            EXPECT_TRUE(answer.isObject());
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.failure, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
        EXPECT_EQ(script.written, "{\"op\":\"sweep\"}");
        EXPECT_TRUE(script.inputClosed);
        EXPECT_TRUE(script.jobClosed);
        EXPECT_EQ(starts.pipeBuffer, kOneShotPipeBuffer);
        EXPECT_EQ(starts.texts, &kOneShotHelperTexts);
        EXPECT_EQ(starts.helperSwitch, u"--drive-mount");
        EXPECT_EQ(script.terminatedWith, c.hangs ? kHelperTimedOutExitCode : 0u);
        EXPECT_EQ(script.waitedMs, c.hangs ? 10000u + kHelperAfterTerminateWaitMs : 10000u);
    }
}

TEST(UserHelperLaunch, NoSessionStartsNothing) {
    for (const std::uint32_t session : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(session);
        FakeProcess::Script script;
        Starts starts;
        try {
            launchUserHelperProcess(session, "{}", 1000, u"--print-default", fakeStarter(script, starts));
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no_interactive_session");
        }
        try {
            startDriveFileSystemProcess(session, u"--drive-fs", fakeStarter(script, starts));
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no_interactive_session");
        }
        EXPECT_EQ(starts.count, 0);
    }
}

TEST(UserHelperLaunch, FileSystemHelperKeepsItsPipesOpen) {
    FakeProcess::Script script;
    Starts starts;
    const std::unique_ptr<fs::UserProcess> process = startDriveFileSystemProcess(2, u"--drive-fs", fakeStarter(script, starts));
    ASSERT_TRUE(process);
    EXPECT_EQ(starts.pipeBuffer, kFileSystemPipeBuffer);
    EXPECT_EQ(starts.texts, &kFileSystemHelperTexts);
    EXPECT_FALSE(script.inputClosed);
    EXPECT_STREQ(kFileSystemHelperTexts.resume, "Resume drive file system");
    EXPECT_EQ(kOneShotHelperTexts.resume, nullptr);
}

}  // namespace
}  // namespace host::drive
