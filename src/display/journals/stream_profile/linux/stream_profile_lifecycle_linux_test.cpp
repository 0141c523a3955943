// A stream profile's journals on the real Linux binding, written by another process that is
// killed with SIGKILL between any two of its writes: what it leaves must always read back, and
// every file must hash to the digest that names it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "display/journals/baseline_journal.h"
#include "display/journals/journal_testing.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_journal.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::fileText;

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(ZORVANE_SOURCE_DIR) / "src/display/journals/journal_records_fuzz_corpus";

// The writes of one stream, in order: the launch, then profile revisions 1 to 4 (prepared,
// active, active with a resize in flight, and the successor once the resize is taken in).
constexpr int kWrites = 5;

NativeStreamProfileRecord revision(std::uint32_t n, const std::string& launchSha256) {
    NativeStreamProfileRecord r = testing::preparedProfile(launchSha256);
    r.revision = n;
    if (n >= 2) r.phase = NativeStreamProfilePhase::active;
    if (n >= 3) {
        r.current.generation = 4;
        r.current.targets[0] = {"0", 4660, 0, 7, 2560, 1440};
        r.resizeSequence = 1;
    }
    if (n == 3) r.resize = NativeStreamProfileResize{std::string(64, 'd'), std::string(64, 'e'), 1};
    return r;
}

class StreamProfileLifecycle : public LinuxRootTest {
protected:
    StreamProfileLifecycle() {
        folder = root.path() / "private";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
    }
    NativeRuntimeJournalAccess launchAccess() const {
        return nativeStreamLaunchFileAccess((folder / "native-stream-launch.json").u16string(), trustedSystemPathPredicate());
    }
    NativeRuntimeJournalAccess profileAccess() const {
        return nativeStreamProfileFileAccess((folder / "native-stream-profile.json").u16string(), trustedSystemPathPredicate());
    }

    // The writer: each write is reported on the pipe, then the writer waits to be killed or let on.
    [[noreturn]] void writer(int report, int resume) const {
        bool ok = true;
        const std::string launch = fileText(kGolden / "native-stream-launch.json");
        auto step = [&](bool done) {
            ok = ok && done;
            const char byte = ok ? 'w' : 'x';
            char ignored = 0;
            if (::write(report, &byte, 1) != 1 || ::read(resume, &ignored, 1) != 1) ::_exit(3);
        };
        step(launchAccess().replace(std::nullopt, launch));
        NativeStreamProfileJournal journal(profileAccess());
        ok = ok && !journal.bindDevice("ROOT\\DISPLAY\\0001").has_value();
        for (std::uint32_t n = 1; n < kWrites; ++n) step(journal.write(revision(n, sha256Hex(launch))));
        ::_exit(ok ? 0 : 1);
    }

    // Whatever the writer left: each file present is the canonical text of a valid record, and
    // the profile names the launch file by its digest.
    void expectReadable(int writes) {
        const std::optional<std::string> launch = launchAccess().read();
        ASSERT_EQ(launch.has_value(), writes >= 1);
        const std::optional<std::string> profile = profileAccess().read();
        ASSERT_EQ(profile.has_value(), writes >= 2);
        if (!launch) return;
        const NativeStreamLaunchReceipt receipt = parseNativeStreamLaunch(*launch);
        if (!profile) return;
        const NativeStreamProfileRecord record = parseNativeStreamProfile(*profile);
        EXPECT_EQ(record.revision, static_cast<std::uint32_t>(writes - 1));
        EXPECT_EQ(record.launchSha256, sha256Hex(*launch));
        EXPECT_EQ(record.profileSha256, sha256Hex(streamProfilePayloadJson(record.profile)));
        EXPECT_TRUE(launchMatchesProfile(receipt, record));
        // A new holder binds to what is there and writes the next revision over it.
        NativeStreamProfileJournal successor(profileAccess());
        ASSERT_TRUE(successor.bindDevice("ROOT\\DISPLAY\\0001").has_value());
        NativeStreamProfileRecord next = record;
        next.revision += 1;
        next.phase = NativeStreamProfilePhase::recovery;
        next.stopRequested = true;
        EXPECT_TRUE(successor.write(next));
        EXPECT_EQ(nativeStreamProfileKey(next).sha256, sha256Hex(*profileAccess().read()));
    }

    fs::path folder;
};

TEST_F(StreamProfileLifecycle, KilledBetweenAnyTwoWritesLeavesReadableJournals) {
    for (int killedAfter = 0; killedAfter <= kWrites; ++killedAfter) {
        SCOPED_TRACE(killedAfter);
        for (const char* name : {"native-stream-launch.json", "native-stream-profile.json"}) fs::remove(folder / name);
        int report[2];
        int resume[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(resume), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            ::close(resume[1]);
            writer(report[1], resume[0]);
        }
        ::close(report[1]);
        ::close(resume[0]);
        int writes = 0;
        while (writes < killedAfter) {
            char byte = 0;
            ASSERT_EQ(::read(report[0], &byte, 1), 1);
            ASSERT_EQ(byte, 'w') << "write " << writes << " failed in the writer";
            ++writes;
            if (writes < killedAfter) {
                ASSERT_EQ(::write(resume[1], "g", 1), 1);
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        ::close(report[0]);
        ::close(resume[1]);
        expectReadable(writes);
    }
}

TEST_F(StreamProfileLifecycle, AnUnkilledWriterFinishesWithTheSuccessorRevision) {
    int report[2];
    int resume[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(resume), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(resume[1]);
        writer(report[1], resume[0]);
    }
    ::close(report[1]);
    ::close(resume[0]);
    for (int i = 0; i < kWrites; ++i) {
        char byte = 0;
        ASSERT_EQ(::read(report[0], &byte, 1), 1);
        ASSERT_EQ(byte, 'w');
        ASSERT_EQ(::write(resume[1], "g", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(report[0]);
    ::close(resume[1]);
    const NativeStreamProfileRecord last = parseNativeStreamProfile(*profileAccess().read());
    EXPECT_EQ(last.revision, 4u);
    EXPECT_FALSE(last.resize.has_value());
    EXPECT_EQ(last.current.targets[0].width, 2560u);
    expectReadable(kWrites);
}

// A resized stream, from the golden chain: the launch, the service's baseline, profile revisions 1
// (prepared) and 2 (active with the resize in flight), the runtime and the viewport receipt the
// service leaves for the resize, then revision 3 with the resize taken in.
const fs::path kChain = fs::path(ZORVANE_SOURCE_DIR) / "src/display/journals/stream_profile/stream_receipts_fuzz_corpus";
constexpr int kResizeWrites = 7;

class StreamProfileResizeLifecycle : public StreamProfileLifecycle {
protected:
    StreamProfileResizeLifecycle() {
        launch = fileText(kChain / "native-stream-launch.json");
        baseline = fileText(kChain / "native-display-baseline.json");
        runtime = fileText(kChain / "native-display-runtime.json");
        receipt = fileText(kChain / "native-stream-viewport-commit.json");
        resizing = parseNativeStreamProfile(fileText(kChain / "native-stream-profile.json"));
        prepared = resizing;
        prepared.revision = 1;
        prepared.phase = NativeStreamProfilePhase::prepared;
        prepared.resizeSequence = 0;
        prepared.resize.reset();
        resized = resizing;
        resized.revision = 3;
        resized.resize.reset();
        resized.current = parseNativeStreamViewportCommit(receipt).after;
    }
    NativeRuntimeJournalAccess baselineAccess() const {
        return nativeBaselineFileAccess((folder / "native-display-baseline.json").u16string(), trustedSystemPathPredicate());
    }
    NativeRuntimeJournalAccess runtimeAccess() const {
        return nativeRuntimeFileAccess((folder / "native-display-runtime.json").u16string(), trustedSystemPathPredicate());
    }
    NativeRuntimeJournalAccess receiptAccess() const {
        return nativeStreamViewportReceiptFileAccess((folder / "native-stream-viewport-commit.json").u16string(),
                                                     trustedSystemPathPredicate());
    }

    [[noreturn]] void writer(int report, int resume) const {
        bool ok = true;
        auto step = [&](bool done) {
            ok = ok && done;
            const char byte = ok ? 'w' : 'x';
            char ignored = 0;
            if (::write(report, &byte, 1) != 1 || ::read(resume, &ignored, 1) != 1) ::_exit(3);
        };
        step(launchAccess().replace(std::nullopt, launch));
        step(baselineAccess().replace(std::nullopt, baseline));
        NativeStreamProfileJournal journal(profileAccess());
        ok = ok && !journal.bindDevice(resizing.deviceInstanceId).has_value();
        step(journal.write(prepared));
        step(journal.write(resizing));
        step(runtimeAccess().replace(std::nullopt, runtime));
        step(receiptAccess().replace(std::nullopt, receipt));
        step(journal.write(resized));
        ::_exit(ok ? 0 : 1);
    }

    // Each file present reads back, and each digest a record holds names the file beside it.
    void expectChained(int writes) {
        const std::optional<std::string> launchText = launchAccess().read();
        const std::optional<std::string> baselineText = baselineAccess().read();
        const std::optional<std::string> profileText = profileAccess().read();
        const std::optional<std::string> runtimeText = runtimeAccess().read();
        const std::optional<std::string> receiptText = receiptAccess().read();
        ASSERT_EQ(launchText.has_value(), writes >= 1);
        ASSERT_EQ(baselineText.has_value(), writes >= 2);
        ASSERT_EQ(profileText.has_value(), writes >= 3);
        ASSERT_EQ(runtimeText.has_value(), writes >= 5);
        ASSERT_EQ(receiptText.has_value(), writes >= 6);
        if (baselineText) parseNativeTopologyBaseline(*baselineText);
        if (!profileText) return;
        const NativeStreamProfileRecord profile = parseNativeStreamProfile(*profileText);
        EXPECT_EQ(profile.revision, writes >= 7 ? 3u : writes >= 4 ? 2u : 1u);
        EXPECT_EQ(profile.launchSha256, sha256Hex(*launchText));
        EXPECT_TRUE(launchMatchesProfile(parseNativeStreamLaunch(*launchText), profile));
        if (receiptText) {
            const NativeStreamViewportReceipt parsed = parseViewportReceipt(*receiptText);
            ASSERT_EQ(parsed.index(), 0u);
            const NativeStreamViewportCommit& commit = std::get<0>(parsed);
            EXPECT_EQ(commit.baselineSha256, sha256Hex(*baselineText));
            EXPECT_EQ(commit.runtimeSha256, sha256Hex(*runtimeText));
            if (profile.revision == 2) {
                EXPECT_EQ(commit.profileBeforeSha256, sha256Hex(*profileText));
                EXPECT_TRUE(profile.precedesViewportCommit(commit, false));
            } else {
                EXPECT_EQ(profile.current, commit.after);
                EXPECT_FALSE(profile.resize.has_value());
            }
        }
        NativeStreamProfileJournal successor(profileAccess());
        ASSERT_TRUE(successor.bindDevice(profile.deviceInstanceId).has_value());
        NativeStreamProfileRecord next = profile;
        next.revision += 1;
        next.phase = NativeStreamProfilePhase::recovery;
        next.stopRequested = true;
        EXPECT_TRUE(successor.write(next));
        EXPECT_EQ(nativeStreamProfileKey(next).sha256, sha256Hex(*profileAccess().read()));
    }

    std::string launch, baseline, runtime, receipt;
    NativeStreamProfileRecord prepared, resizing, resized;
};

TEST_F(StreamProfileResizeLifecycle, KilledBetweenAnyTwoWritesLeavesAChainTheReadersAccept) {
    for (int killedAfter = 0; killedAfter <= kResizeWrites; ++killedAfter) {
        SCOPED_TRACE(killedAfter);
        for (const char* name : {"native-stream-launch.json", "native-display-baseline.json", "native-stream-profile.json",
                                 "native-display-runtime.json", "native-stream-viewport-commit.json"})
            fs::remove(folder / name);
        int report[2];
        int resume[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(resume), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            ::close(resume[1]);
            writer(report[1], resume[0]);
        }
        ::close(report[1]);
        ::close(resume[0]);
        int writes = 0;
        while (writes < killedAfter) {
            char byte = 0;
            ASSERT_EQ(::read(report[0], &byte, 1), 1);
            ASSERT_EQ(byte, 'w') << "write " << writes << " failed in the writer";
            ++writes;
            if (writes < killedAfter) {
                ASSERT_EQ(::write(resume[1], "g", 1), 1);
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        ::close(report[0]);
        ::close(resume[1]);
        expectChained(writes);
    }
}

}  // namespace
}  // namespace host
