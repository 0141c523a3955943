// A stream profile's journals on the real Linux binding, written by another process that is
// killed with SIGKILL between any two of its writes, or inside one of them: what it leaves must
// always read back, every file must hash to the digest that names it, and what a killed write
// left beside the journals goes when the folder's owner next opens it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
#include "foundation/platform/build_dirs_testing.h"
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

// The platform's file calls stopped after a budget of bytes, as a power cut stops a writer: a
// write that would pass the budget writes what is left of it and the process dies there; a flush
// or a move with the budget spent dies before it runs. A negative budget never runs out. Each
// write's size is recorded when sizes is given.
JournalFileSystem stoppedAfter(std::shared_ptr<std::int64_t> budget, std::shared_ptr<std::vector<std::size_t>> sizes) {
    JournalFileSystem files = linuxJournalFileSystem();
    const auto die = [] {
        ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
    };
    files.writeAll = [inner = files.writeAll, budget, sizes, die](std::intptr_t handle, std::string_view bytes) {
        if (sizes) sizes->push_back(bytes.size());
        if (*budget >= 0 && static_cast<std::uint64_t>(*budget) < bytes.size()) {
            inner(handle, bytes.substr(0, static_cast<std::size_t>(*budget)));
            die();
        }
        if (*budget >= 0) *budget -= static_cast<std::int64_t>(bytes.size());
        return inner(handle, bytes);
    };
    files.flush = [inner = files.flush, budget, die](std::intptr_t handle) {
        if (*budget == 0) die();
        return inner(handle);
    };
    files.move = [inner = files.move, budget, die](const std::u16string& from, const std::u16string& to, bool replace) {
        if (*budget == 0) die();
        return inner(from, to, replace);
    };
    return files;
}

class StreamProfileLifecycle : public LinuxRootTest {
protected:
    StreamProfileLifecycle() {
        folder = root.path() / "private";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
    }
    NativeRuntimeJournalAccess launchAccess(JournalFileSystem files = platformJournalFileSystem()) const {
        return nativeStreamLaunchFileAccess((folder / "native-stream-launch.json").u16string(), trustedSystemPathPredicate(),
                                            std::move(files));
    }
    NativeRuntimeJournalAccess profileAccess(JournalFileSystem files = platformJournalFileSystem()) const {
        return nativeStreamProfileFileAccess((folder / "native-stream-profile.json").u16string(), trustedSystemPathPredicate(),
                                             std::move(files));
    }

    // The stream's writes in order through the given file calls; false when one was refused.
    bool writeAll(const JournalFileSystem& files) const {
        const std::string launch = fileText(kGolden / "native-stream-launch.json");
        bool ok = launchAccess(files).replace(std::nullopt, launch);
        NativeStreamProfileJournal journal(profileAccess(files));
        ok = ok && !journal.bindDevice("ROOT\\DISPLAY\\0001").has_value();
        for (std::uint32_t n = 1; ok && n < kWrites; ++n) ok = journal.write(revision(n, sha256Hex(launch)));
        return ok;
    }

    // Names in the folder that are no journal: what a killed replacement left.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::u16string name = entry.path().filename().u16string();
            if (std::none_of(std::begin(kPrivateJournalFileNames), std::end(kPrivateJournalFileNames),
                             [&](const char16_t* journal) { return name == journal; })) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    // Runs write in a child stopped inside each of its writes in turn (at its first byte, its
    // middle, one byte short, and with every byte written but not moved; the very first write
    // also before any byte), then checks what is left with expect(writes finished).
    void killInsideEveryWrite(const std::function<bool(const JournalFileSystem&)>& write, int writes,
                              const std::function<void(int)>& expect) {
        // Each write's size, from a writer that is not stopped.
        const auto sizes = std::make_shared<std::vector<std::size_t>>();
        ASSERT_TRUE(write(stoppedAfter(std::make_shared<std::int64_t>(-1), sizes)));
        ASSERT_EQ(sizes->size(), static_cast<std::size_t>(writes));
        std::int64_t before = 0;  // the bytes of the writes before write k
        for (int k = 0; k < writes; ++k) {
            const auto size = static_cast<std::int64_t>((*sizes)[static_cast<std::size_t>(k)]);
            // Stopped after no byte of write k is stopped at the flush of write k - 1.
            std::vector<std::int64_t> stops = {1, size / 2, size - 1, size};
            if (k == 0) stops.insert(stops.begin(), 0);
            for (const std::int64_t into : stops) {
                SCOPED_TRACE("write " + std::to_string(k) + ", stopped after " + std::to_string(into) + " of its " +
                             std::to_string(size) + " bytes");
                fs::remove_all(folder);
                fs::create_directories(folder);
                ::chmod(folder.c_str(), 0700);
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) ::_exit(write(stoppedAfter(std::make_shared<std::int64_t>(before + into), nullptr)) ? 0 : 1);
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not stopped";
                EXPECT_EQ(strays().size(), 1u) << "the stopped write's temporary";
                // The service opens the private folder: the stray goes, and nothing else.
                EXPECT_EQ(removePrivateJournalLeftovers(folder.u16string()), 1u);
                EXPECT_TRUE(strays().empty());
                expect(k);
            }
            before += size;
        }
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

TEST_F(StreamProfileLifecycle, KilledInsideAnyWriteLeavesTheJournalsOfTheWritesBefore) {
    killInsideEveryWrite([this](const JournalFileSystem& files) { return writeAll(files); }, kWrites,
                         [this](int finished) { expectReadable(finished); });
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
    NativeRuntimeJournalAccess baselineAccess(JournalFileSystem files = platformJournalFileSystem()) const {
        return nativeBaselineFileAccess((folder / "native-display-baseline.json").u16string(), trustedSystemPathPredicate(),
                                        std::move(files));
    }
    NativeRuntimeJournalAccess runtimeAccess(JournalFileSystem files = platformJournalFileSystem()) const {
        return nativeRuntimeFileAccess((folder / "native-display-runtime.json").u16string(), trustedSystemPathPredicate(),
                                       std::move(files));
    }
    NativeRuntimeJournalAccess receiptAccess(JournalFileSystem files = platformJournalFileSystem()) const {
        return nativeStreamViewportReceiptFileAccess((folder / "native-stream-viewport-commit.json").u16string(),
                                                     trustedSystemPathPredicate(), std::move(files));
    }

    // The resized stream's writes in order through the given file calls.
    bool writeResized(const JournalFileSystem& files) const {
        bool ok = launchAccess(files).replace(std::nullopt, launch) && baselineAccess(files).replace(std::nullopt, baseline);
        NativeStreamProfileJournal journal(profileAccess(files));
        ok = ok && !journal.bindDevice(resizing.deviceInstanceId).has_value() && journal.write(prepared) &&
             journal.write(resizing) && runtimeAccess(files).replace(std::nullopt, runtime) &&
             receiptAccess(files).replace(std::nullopt, receipt) && journal.write(resized);
        return ok;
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

TEST_F(StreamProfileResizeLifecycle, KilledInsideAnyWriteLeavesAChainTheReadersAccept) {
    killInsideEveryWrite([this](const JournalFileSystem& files) { return writeResized(files); }, kResizeWrites,
                         [this](int finished) { expectChained(finished); });
}

}  // namespace
}  // namespace host
