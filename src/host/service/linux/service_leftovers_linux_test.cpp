// The host's writers on the real Linux bindings, killed with SIGKILL inside a write, a flush or a
// move (or between the two commits of an enrolment) in a child process: once the service sweeps
// after the leftover age nothing they wrote stays beside their files, every file is the old or the
// new one, and a registration is named by settings.json exactly when its credential is stored. A
// writer held at its move keeps its temporary through another's write and the service's sweeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/autologon/native_access.h"
#include "accounts/autologon/recovery_record.h"
#include "accounts/rdp_credentials.h"
#include "broker/requests/connection_request.h"
#include "display/journals/journal_file_access.h"
#include "display/v2/v2_state.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/files/data_dir.h"
#include "foundation/files/protected_file.h"
#include "foundation/files/temp_leftovers.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "host/service/service_leftovers.h"
#include "settings/machine_settings.h"
#include "transport/credential_store.h"

namespace host {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// The writes, flushes and moves of a run, numbered in order; the run dies at the chosen one
// (inside a write: after `into` of its bytes, which then reach the file), or at a move waits in
// `hold` and then moves. Without a choice it records each step's size.
struct Steps {
    int stopAt = -1;
    std::size_t into = 0;
    int next = 0;
    std::vector<std::size_t> sizes;  // a write's size; 0 for a flush, a move or a pause
    std::function<void()> hold;

    // True when the run is to stop at this step.
    bool reached(std::size_t size) {
        sizes.push_back(size);
        return next++ == stopAt;
    }
    // At a move that was reached: wait there when holding, else die.
    void atMove() {
        if (!hold) die();
        hold();
    }
};
using StepsPtr = std::shared_ptr<Steps>;

CredentialFileAccess stoppedCredentialFiles(StepsPtr steps) {
    CredentialFileAccess files = platformCredentialFileAccess();
    // One call creates, writes and flushes: stopped inside the write, the bytes before the stop
    // are in the file; stopped at the flush, all of them are.
    files.writeNew = [inner = files.writeNew, steps](const fs::path& path, const std::vector<std::uint8_t>& bytes,
                                                     std::uint32_t& error) {
        if (steps->reached(bytes.size())) {
            inner(path, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(steps->into)),
                  error);
            die();
        }
        if (steps->reached(0)) {
            inner(path, bytes, error);
            die();
        }
        return inner(path, bytes, error);
    };
    files.moveReplace = [inner = files.moveReplace, steps](const fs::path& from, const fs::path& to) {
        if (steps->reached(0)) steps->atMove();
        return inner(from, to);
    };
    return files;
}

ProtectedFileAccess stoppedProtectedFiles(StepsPtr steps) {
    ProtectedFileAccess files = platformProtectedFileAccess();
    files.write = [inner = files.write, steps](const NativeFile& file, std::string_view bytes) {
        if (steps->reached(bytes.size())) {
            inner(file, bytes.substr(0, steps->into));
            die();
        }
        return inner(file, bytes);
    };
    files.flush = [inner = files.flush, steps](const NativeFile& file) {
        if (steps->reached(0)) die();
        return inner(file);
    };
    files.moveReplace = [inner = files.moveReplace, steps](const fs::path& from, const fs::path& to) {
        if (steps->reached(0)) steps->atMove();
        return inner(from, to);
    };
    files.renameOpenFile = [inner = files.renameOpenFile, steps](const NativeFile& file, const NativeFile& directory,
                                                                  const fs::path& from, const fs::path& to) {
        if (steps->reached(0)) steps->atMove();
        return inner(file, directory, from, to);
    };
    return files;
}

JournalFileSystem stoppedJournalFiles(StepsPtr steps) {
    JournalFileSystem files = platformJournalFileSystem();
    files.writeAll = [inner = files.writeAll, steps](std::intptr_t handle, std::string_view bytes) {
        if (steps->reached(bytes.size())) {
            inner(handle, bytes.substr(0, steps->into));
            die();
        }
        return inner(handle, bytes);
    };
    files.flush = [inner = files.flush, steps](std::intptr_t handle) {
        if (steps->reached(0)) die();
        return inner(handle);
    };
    files.move = [inner = files.move, steps](const std::u16string& from, const std::u16string& to, bool replace) {
        if (steps->reached(0)) steps->atMove();
        return inner(from, to, replace);
    };
    return files;
}

// Runs `run` in a child that is to stop at `stopAt` (into bytes); true when it was killed there.
bool killedAt(const std::function<void(StepsPtr)>& run, int stopAt, std::size_t into) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        auto steps = std::make_shared<Steps>();
        steps->stopAt = stopAt;
        steps->into = into;
        try {
            run(steps);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// What the service does as it starts and loads the registration.
void nextServiceStart() {
    removeServiceWriterLeftovers();
    platformNativeDisplayServiceAccess().ensureDirectories();
    Credentials loaded;
    if (loadHostCredential(loaded)) settleRegistrationSettings(loaded);
    wipeCredentials(loaded);
}

// Every name in the host data directory and its private folder that a replacement's temporary
// carries.
std::vector<std::string> strays() {
    std::vector<std::string> names;
    for (const fs::path& folder : {hostDataDirectory(), hostDataDirectory() / "private"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (uniqueTempFileOwner(entry.path().filename().u16string())) names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// Sets every stray's last write back past the leftover age: a start or a sweep of the service
// that came that long after the writers stopped.
void ageStrays() {
    for (const std::string& name : strays()) {
        for (const fs::path& folder : {hostDataDirectory(), hostDataDirectory() / "private"}) {
            std::error_code ec;
            fs::last_write_time(folder / name, fs::file_time_type::clock::now() - kTempLeftoverAge - std::chrono::minutes(1),
                                ec);
        }
    }
}

std::optional<std::string> bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Credentials registration(const std::string& id) {
    Credentials c;
    c.origin = u"https://broker.example";
    c.hostId = "host-" + id;
    c.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbC" + id.substr(0, 2);
    c.desktopId = "desktop-" + id;
    return c;
}

class ServiceLeftovers : public LinuxRootTest {
protected:
    ServiceLeftovers() { ensureHostDataDirectories(); }
};

// The two commits of "--enroll-stdin": the credential (inside enrollHost), then settings.json.
void enrol(const Credentials& next, StepsPtr steps) {
    saveHostCredential(next, CredentialStore{stoppedCredentialFiles(steps), platformDpapiAccess()});
    // A kill here is one between the two commits.
    if (steps->reached(0)) die();
    saveMachineSettingsFile(stoppedProtectedFiles(steps), hostDataDirectory() / "settings.json",
                            machineSettingsText(next, readMachineSettings()));
}

TEST_F(ServiceLeftovers, AnEnrolmentKilledAnywhereLeavesARegistrationThatSettingsNameAndNoStray) {
    struct Case {
        const char* name;
        std::optional<Credentials> before;
    };
    const std::vector<Case> cases = {{"first enrolment", std::nullopt}, {"enrolled again", registration("A1")}};
    const Credentials next = registration("B2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepare = [&] {
            fs::remove_all(hostDataDirectory() / "private");
            fs::remove(hostDataDirectory() / "settings.json");
            ensureHostDataDirectories();
            if (!c.before) return;
            saveHostCredential(*c.before);
            // A member of the settings program's that every rewrite carries over.
            saveMachineSettingsFile(platformProtectedFileAccess(), hostDataDirectory() / "settings.json",
                                    machineSettingsText(*c.before, parseControlJson("{\"rdpPort\":3390}")));
        };
        prepare();
        const auto plan = std::make_shared<Steps>();
        enrol(next, plan);
        const std::vector<std::size_t> sizes = plan->sizes;
        ASSERT_EQ(sizes.size(), 7u) << "credential write, flush, move; the pause; settings write, flush, move";
        for (int step = 0; step < static_cast<int>(sizes.size()); ++step) {
            const std::size_t size = sizes[static_cast<std::size_t>(step)];
            std::vector<std::size_t> stops = {0};
            if (size > 0) stops = {0, 1, size / 2, size - 1};
            for (const std::size_t into : stops) {
                SCOPED_TRACE("step " + std::to_string(step) + ", after " + std::to_string(into) + " bytes");
                prepare();
                ASSERT_TRUE(killedAt([&](StepsPtr steps) { enrol(next, steps); }, step, into));
                ageStrays();
                nextServiceStart();
                EXPECT_TRUE(strays().empty()) << strays().front();
                Credentials stored;
                const bool registered = loadHostCredential(stored);
                const Json settings = readMachineSettings();
                const Json& desktop = jsonMember(&settings, "desktopId");
                if (!registered) {
                    EXPECT_FALSE(c.before.has_value());
                    EXPECT_FALSE(desktop.isString()) << "settings name no registration without a credential";
                    continue;
                }
                EXPECT_TRUE(stored.desktopId == next.desktopId || (c.before && stored.desktopId == c.before->desktopId));
                ASSERT_TRUE(desktop.isString());
                EXPECT_EQ(jsonString(&desktop), stored.desktopId) << "what --diagnostics reports follows the credential";
                EXPECT_EQ(jsonString(&jsonMember(&settings, "origin")), "https://broker.example");
                if (c.before) { EXPECT_EQ(jsonNumber(&jsonMember(&settings, "rdpPort"), 0), 3390); }
                wipeCredentials(stored);
            }
        }
    }
}

// The service loads the credential an enroller has just committed while the enroller's settings
// temporary waits for its move: the service's repair of settings.json leaves that temporary.
TEST_F(ServiceLeftovers, TheServicesRepairLeavesAnEnrollersLiveTemporary) {
    const Credentials next = registration("B2");
    saveHostCredential(next);
    fs::path temporary = hostDataDirectory() / "settings.json";
    temporary += fs::path(uniqueTempFileName());
    const std::string text = machineSettingsText(next, Json());
    std::ofstream(temporary, std::ios::binary) << text;
    Credentials loaded;
    ASSERT_TRUE(loadHostCredential(loaded));
    EXPECT_TRUE(settleRegistrationSettings(loaded)) << "settings.json named no registration";
    wipeCredentials(loaded);
    EXPECT_EQ(bytesOf(temporary), std::optional<std::string>(text)) << "the enroller's move still has its file";
}

// The live file's writer, its first and its second content (each run writes one of them).
struct Writer {
    const char* name;
    fs::path file;
    std::function<void(StepsPtr steps, int version)> write;
};

std::vector<Writer> writers() {
    const fs::path data = hostDataDirectory();
    const fs::path priv = data / "private";
    const auto text = [](int version) { return std::string(version == 1 ? "{\"first\":1}" : "{\"second\":22}"); };
    return {
        {"credentials.dpapi", priv / "credentials.dpapi",
         [](StepsPtr steps, int version) {
             saveHostCredential(registration(version == 1 ? "A1" : "B2"),
                                CredentialStore{stoppedCredentialFiles(steps), platformDpapiAccess()});
         }},
        {"connection-request.dpapi", connectionRequestPath(),
         [](StepsPtr steps, int version) {
             ConnectionRequest request;
             request.origin = u"https://broker.example";
             request.requestKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
             request.hostname = version == 1 ? "PC-1" : "PC-22";
             request.machineUuid = "4c4c4544-0042-3510-8052-b4c04f4b4d32";
             request.version = "1.0.0";
             ConnectionRequestStore store = platformConnectionRequestStore();
             store.files = stoppedCredentialFiles(steps);
             saveConnectionRequest(request, store);
         }},
        {"settings.json", data / "settings.json",
         [](StepsPtr steps, int version) {
             saveMachineSettingsFile(stoppedProtectedFiles(steps), hostDataDirectory() / "settings.json",
                                     machineSettingsText(registration(version == 1 ? "A1" : "B2"), Json()));
         }},
        {"rdp-credentials.dpapi", rdpCredentialsPath(),
         [](StepsPtr steps, int version) {
             storeRdpCredentialsThrough(parseRdpCredentials("alice", version == 1 ? "old-password" : "new-password"),
                                 stoppedProtectedFiles(steps));
         }},
        {"windows-autologon.dpapi", autologon::autologonRecordPath(),
         [](StepsPtr steps, int version) {
             autologon::Record record;
             record.operationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
             record.action = "apply";
             record.state = version == 1 ? "owned" : "restoring";
             record.account = {u"alice", u"PC", u"S-1-5-21-1-2-3-1001", true};
             autologon::NativeAccess access(autologon::platformAutologonPlatform(), platformLocalAccountApi(),
                                            stoppedProtectedFiles(steps));
             access.writeRecord(record);
         }},
        {"windows-autologon-revision.key", autologon::autologonRevisionKeyPath(),
         [](StepsPtr steps, int) {
             // Made once: the first version is none, the second the key.
             autologon::NativeAccess access(autologon::platformAutologonPlatform(), platformLocalAccountApi(),
                                            stoppedProtectedFiles(steps));
             access.revision(autologon::Snapshot{}, std::nullopt);
         }},
        {"display-v2.state", priv / "display-v2.state",
         [text](StepsPtr steps, int version) {
             displayV2FileStore((hostDataDirectory() / "private" / "display-v2.state").u16string(),
                                trustedSystemPathPredicate(), stoppedJournalFiles(steps))
                 .write(text(version));
         }},
        {"native-display-state.json", data / "native-display-state.json",
         [text](StepsPtr steps, int version) {
             replaceStateFile((hostDataDirectory() / kNativeDisplayStateFileName).u16string(), text(version), true,
                              stoppedJournalFiles(steps));
         }},
    };
}

// The display journals' writers run only in the service, which sweeps them as it opens its
// folders, before any of them runs.
bool isJournal(const Writer& w) {
    return w.file.filename() == "display-v2.state" || w.file.filename() == "native-display-state.json";
}

TEST_F(ServiceLeftovers, EveryWriterKilledInsideItsMoveLeavesTheOldFileAndNoStrayOnceTheServiceSweeps) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        const auto reset = [] {
            fs::remove_all(hostDataDirectory());
            ensureHostDataDirectories();
        };
        // The second version's steps, written whole: its move is the last of them.
        reset();
        const auto plan = std::make_shared<Steps>();
        w.write(plan, 2);
        ASSERT_FALSE(plan->sizes.empty());
        ASSERT_EQ(plan->sizes.back(), 0u);
        const int move = static_cast<int>(plan->sizes.size()) - 1;
        // The first version (the revision key is made once: none), then the second killed at its move.
        reset();
        const bool madeOnce = w.file.filename() == "windows-autologon-revision.key";
        if (!madeOnce) w.write(std::make_shared<Steps>(), 1);
        const std::optional<std::string> old = bytesOf(w.file);
        ASSERT_EQ(old.has_value(), !madeOnce);
        ASSERT_TRUE(killedAt([&](StepsPtr steps) { w.write(steps, 2); }, move, 0));
        EXPECT_EQ(strays().size(), 1u) << "the killed move's temporary";
        if (!isJournal(w)) {
            // Young, it looks like a live writer's: the start keeps it, and the service's sweep
            // takes it once it is old.
            nextServiceStart();
            EXPECT_EQ(strays().size(), 1u);
            ageStrays();
            removeServiceWriterLeftovers();
        } else {
            nextServiceStart();
        }
        EXPECT_TRUE(strays().empty()) << strays().front();
        EXPECT_EQ(bytesOf(w.file), old) << "the old file (or none) stays";
    }
}

// Nothing locks settings.json, the credential, the connection request or the RDP credentials: one
// writer stopped between its temporary's write and its move while another writes the same file,
// and while the service starts and sweeps, keeps its temporary, and both writes succeed.
TEST_F(ServiceLeftovers, AWriterBetweenItsWriteAndItsMoveKeepsItsTemporaryWhileAnotherWritesAndTheServiceSweeps) {
    for (const Writer& w : writers()) {
        if (isJournal(w) || w.file.filename().string().starts_with("windows-autologon")) continue;
        SCOPED_TRACE(w.name);
        fs::remove_all(hostDataDirectory());
        ensureHostDataDirectories();
        const auto plan = std::make_shared<Steps>();
        w.write(plan, 2);
        const int move = static_cast<int>(plan->sizes.size()) - 1;
        fs::remove_all(hostDataDirectory());
        ensureHostDataDirectories();
        w.write(std::make_shared<Steps>(), 1);

        std::promise<void> reached;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto held = std::make_shared<Steps>();
        held->stopAt = move;
        held->hold = [&reached, released] {
            reached.set_value();
            released.wait();
        };
        std::string firstFailure = "not done";
        std::thread first([&] {
            try {
                w.write(held, 2);
                firstFailure.clear();
            } catch (const std::exception& failure) {
                firstFailure = failure.what();
            }
        });
        const bool holding = reached.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // No early return while the writer is held: its thread is released and joined below.
        const std::vector<std::string> before = holding ? strays() : std::vector<std::string>{};
        if (holding) {
            EXPECT_EQ(before.size(), 1u);
        }
        if (before.size() == 1) {
            const std::string temporary = before.front();
            EXPECT_NO_THROW(w.write(std::make_shared<Steps>(), 1)) << "the other writer";
            removeServiceWriterLeftovers();
            nextServiceStart();
            EXPECT_EQ(strays(), std::vector<std::string>{temporary}) << "the held writer's temporary stays";
        }
        release.set_value();
        first.join();
        ASSERT_TRUE(holding);
        EXPECT_EQ(firstFailure, "") << "the held writer's move";
        EXPECT_TRUE(strays().empty()) << strays().front();
    }
}

// A clear of a protected password also removes what a stopped write of it left, at once.
TEST_F(ServiceLeftovers, AClearRemovesTheStrayCopiesOfWhatItClears) {
    struct Case {
        const char* name;
        fs::path file;
        std::function<void()> clear;
    };
    const std::vector<Case> cases = {
        {"RDP credentials", rdpCredentialsPath(), [] { clearRdpCredentials(); }},
        {"autologon record", autologon::autologonRecordPath(), [] { autologon::NativeAccess().deleteRecord(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(c.file) << "live";
        ::chmod(c.file.c_str(), 0600);
        fs::path stray = c.file;
        stray += uniqueTempFileName();
        std::ofstream(stray) << "an older protected password";
        fs::path other = c.file;
        other += ".{0F8FAD5B-D9CB-469F-A165-70867728950E}.new.kept";
        std::ofstream(other) << "not a temporary of the file";
        c.clear();
        EXPECT_FALSE(fs::exists(c.file));
        EXPECT_FALSE(fs::exists(stray));
        EXPECT_TRUE(fs::exists(other));
    }
}

}  // namespace
}  // namespace host
