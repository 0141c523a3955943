/*
 * Runs a Host update from the broker's start message to the acknowledged outcome. A start passes
 * the version and signature checks, then a worker thread downloads, verifies and stages the
 * installer, saves the state file and launches. From then on the update is pending: hello, poll or
 * a repeated start derives its result from the stage folder, until the broker acknowledges a final
 * one and cleanup begins. The constructor reloads the saved state, so a restarted service
 * continues the same wait. mutex_ guards the pending state, its status and the acknowledgement
 * flags.
 */
#include "update/host_updater.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "foundation/crypto/hash_stream.h"
#include "foundation/events/event_log.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/product_version.h"
#include "foundation/text/json_members.h"
#include "foundation/text/text.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

constexpr std::string_view kProtocol = "host-update-v1";
constexpr std::size_t kDownloadBuffer = 65536;

std::filesystem::path pathOf(std::string_view utf8) { return std::filesystem::path(toWide(utf8)); }

std::string textMember(const Json& message, const char* key) { return jsonString(&jsonMember(&message, key)); }

}  // namespace

std::int64_t hostUpdateUnixTimeMs(const ClockAccess& access) {
    // Unsigned division of the FILETIME count, as the system hands it out.
    const auto fileTime = static_cast<std::uint64_t>(access.systemTimeAsFileTime());
    // The quotient is made signed before the subtraction, so times before 1970 come out negative
    // instead of wrapping. It fits: the largest 64-bit count divided by 10000 is about 1.8e15.
    return static_cast<std::int64_t>(fileTime / 10000) - 11644473600000LL;
}

std::int64_t hostUpdateUnixTimeMs() { return hostUpdateUnixTimeMs(platformClockAccess()); }

HostUpdateEnvironment serviceHostUpdateEnvironment(const std::u16string& brokerOrigin,
                                                   std::function<bool()> sessionTest) {
    HostUpdateEnvironment environment;
    environment.version = std::string(kProductVersion);
    environment.brokerOrigin = brokerOrigin;
    // Without a session test the member keeps its default; handleStart takes an empty function to
    // mean that no session is active.
    if (sessionTest) environment.isSessionActive = std::move(sessionTest);
    environment.createDownload = createHostUpdateDownload;
    environment.stagingRoot = stagingRootDirectory();
    environment.staging = platformStagingAccess();
    // The lambda keeps its own copy of the staging access, because the local environment is moved
    // on after this function returns.
    environment.prepareStagingDirectory = [staging = environment.staging](const std::filesystem::path& root) {
        return prepareStagingDirectory(staging, root);
    };
    environment.launchInstaller = [staging = environment.staging](const std::filesystem::path& installer,
                                                                  const std::filesystem::path& stage, bool downgrade) {
        return launchInstaller(staging, installer, stage, downgrade);
    };
    environment.statePath = hostDataDirectory() / "private" / "host-update.json";
    environment.isTrustedPath = [](const std::filesystem::path& path) { return isTrustedSystemPath(path); };
    environment.nowMs = [] { return hostUpdateUnixTimeMs(); };
    environment.tickMs = [] { return machineTickMilliseconds(); };
    environment.bootIdentity = [] { return machineBootIdentity(); };
    environment.releasePublicKey = buildReleasePublicKey();
    environment.files = platformHostUpdateFiles();
    environment.logEvent = [](std::uint32_t stage, std::uint32_t error, bool ok) {
        appendOperationalEvent("hostAction", {{"action", 230}, {"stage", stage}, {"error", error}, {"ok", ok ? 1u : 0u}},
                               false);
    };
    return environment;
}

std::unique_ptr<HostUpdateRunner> makeHostUpdateRunner(HostUpdateEnvironment environment,
                                                       std::function<void(std::string)> send) {
    return std::make_unique<HostUpdater>(std::move(environment), std::move(send));
}

// Returns the state and code to report. The checks run in a fixed order, so a malformed request is
// called invalid even while an update is running.
std::pair<std::string, std::string> precheckHostUpdate(const std::optional<HostUpdateRequest>& request,
                                                       std::string_view ownVersion, bool busy, bool sessionActive) {
    if (!request || !isVersionText(ownVersion)) return {"rejected", "invalid_request"};
    if (busy) return {"rejected", "busy"};
    const auto own = parseVersionTriple(ownVersion);
    const auto wanted = parseVersionTriple(request->version);
    for (int i = 0; i < 3; ++i) {
        // The first differing part decides. From 1.4.2 to 1.5.0 the 5 against 4 settles it and the
        // last part is not looked at; 1.3.9 is refused as not_newer unless a downgrade is allowed.
        if (wanted[i] == own[i]) continue;
        if (wanted[i] < own[i] && !request->allowDowngrade) return {"rejected", "not_newer"};
        // Asked after the downgrade check, so a version that would be refused anyway is not
        // deferred. The disconnectSession flag skips the deferral; nothing is disconnected here.
        if (sessionActive && !request->disconnectSession) return {"deferred", "session_active"};
        return {"accepted", ""};
    }
    // Reached when all three parts are equal; allowDowngrade does not change that.
    return {"rejected", "same_version"};
}

HostUpdater::HostUpdater(HostUpdateEnvironment environment, std::function<void(std::string)> sendText)
    : environment_(std::move(environment)), sendText_(std::move(sendText)) {
    // Loading has to come first: the sweep uses pending_ to tell which stage folder belongs to a
    // launched installer.
    loadPendingState();
    sweepStagingRoot();
}

HostUpdater::~HostUpdater() { stop(); }

void HostUpdater::stop() {
    // Set before the join so the worker can leave early. It looks at the flag before each read and
    // once before saving the state; after that point the join waits for the launch call to return.
    cancel_.exchange(true);
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moved out under the lock but joined without it, because the worker takes mutex_ itself
        // and a join under the lock could deadlock. A second stop() finds nothing to join.
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

// Waits for the worker thread's work, not for the installer's result. The flag is tested before
// the deadline, so a zero limit still returns true when idle.
bool HostUpdater::waitIdle(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running_.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

HostUpdateStatus HostUpdater::currentStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

bool HostUpdater::hasPendingUpdate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.has_value();
}

// ---- Channel messages ----

std::string HostUpdater::helloMessage() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A hello begins a new handshake: acknowledgements and sent marks from the previous one no
    // longer count, so a final status can be sent again.
    helloAcknowledged_ = false;
    signatureLabelAccepted_ = false;
    statusSent_ = false;
    // Forced, so that even a final status is derived afresh from the result file before it is
    // told.
    refreshInstallResult(true);
    std::string text = "{\"type\":\"host.update.hello\",\"protocol\":\"host-update-v1\",\"version\":" +
                       jsonQuote(environment_.version) + ",\"releaseSignature\":\"" + std::string(kReleaseSignatureLabel) + "\"";
    if (pending_) {
        text += ",\"result\":{" + hostUpdateStatusJson(status_) + "}";
        // An acknowledgement of this hello may finish the update if the result it carried was
        // final. While it says installing, the update stays pending whatever id comes back.
        resultReportable_ = status_.state != "installing";
    }
    text += "}";
    return text;
}

void HostUpdater::handleAck(const Json& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string type = textMember(message, "type");
    if (type == "host.update.hello.ack") {
        if (textMember(message, "protocol") != kProtocol) return;
        helloAcknowledged_ = true;
        // Affects just the code handleStart gives when verification fails: signature_invalid if
        // the label was accepted, invalid_request otherwise. The verification itself is the same.
        signatureLabelAccepted_ = textMember(message, "releaseSignature") == kReleaseSignatureLabel;
        if (pending_ && resultReportable_ && textMember(message, "result") == pending_->requestId) {
            finishAcknowledgedUpdate();
        }
    } else if (type == "host.update.status.ack") {
        // The id must match the pending request, so a late acknowledgement of an earlier update
        // does not drop this one.
        if (pending_ && statusSent_ && textMember(message, "requestId") == pending_->requestId) {
            finishAcknowledgedUpdate();
        }
    }
}

void HostUpdater::handleStart(const Json& message) {
    const std::optional<HostUpdateRequest> request = parseUpdateStart(message);
    // If the message does not parse as a start, its id is still read so that the rejection can be
    // addressed.
    const std::string requestId = request ? request->requestId : textMember(message, "requestId");
    // Without a usable id no reply could be matched to the request, so the message is dropped.
    if (!isUpdateRequestId(requestId)) return;

    std::string state;
    std::string code;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A worker that has ended is still joinable, and assigning a new thread over a joinable
        // one terminates the process. It is joined here first, with the lock released for the
        // wait.
        if (thread_.joinable() && !running_.load()) {
            std::thread finished = std::move(thread_);
            lock.unlock();
            finished.join();
            lock.lock();
        }
        // A start asked again under its id (a broker that lost the answer) is told what became of
        // that request, and starts nothing: the running update's acceptance, whose steps follow,
        // or the launched installer's outcome as the hello would carry it.
        if (running_.load() && runningRequestId_ == requestId) {
            lock.unlock();
            reportStatus(requestId, "accepted", "", {});
            return;
        }
        if (pending_ && pending_->requestId == requestId) {
            answerPendingRetry();
            return;
        }
        // A launched installer whose result is not yet acknowledged counts as busy, although no
        // thread is running.
        const bool busy = running_.load() || pending_.has_value();
        // The session test is called just when its answer can matter: the request parsed and
        // nothing else is in progress.
        const bool sessionActive = !busy && request && environment_.isSessionActive && environment_.isSessionActive();
        std::tie(state, code) = precheckHostUpdate(request, environment_.version, busy, sessionActive);
        if (state == "accepted" || state == "deferred") {
            // A deferred start is verified too, so one with a bad signature is rejected at once
            // instead of being put off. A build without a public key verifies nothing and rejects.
            const bool verified =
                environment_.releasePublicKey &&
                verifyReleaseSignature("host", request->version, request->filename, request->size, request->sha256,
                                       request->signature, *environment_.releasePublicKey, environment_.verify);
            if (!verified) {
                state = "rejected";
                code = signatureLabelAccepted_ ? "signature_invalid" : "invalid_request";
            }
        }
        if (state == "accepted") {
            // Set under the lock before the thread exists, so a second start arriving in between
            // sees the update as running.
            running_ = true;
            cancel_ = false;
            runningRequestId_ = requestId;
        }
    }
    // Sent before the thread is started, so the acceptance goes out ahead of the worker's
    // downloading status.
    reportStatus(requestId, state, code, {});
    if (state != "accepted") return;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            // The request is copied because the worker outlives this call. Clearing running_ is
            // its last act, after run() has dealt with every exception.
            thread_ = startThread(ThreadRole::update, [this, copy = *request] {
                run(copy);
                running_ = false;
            });
            started = true;
        } catch (...) {
            // Without this a failed thread start would leave later starts answered as busy or
            // already accepted.
            running_ = false;
        }
    }
    if (!started) reportStatus(requestId, "failed", "launch_failed", {});
}

// Expects mutex_ to be held, as handleStart does; the mutex is not recursive, so it must not be
// locked again here.
void HostUpdater::answerPendingRetry() {
    refreshInstallResult(false);
    sendStatus(hostUpdateStatusJson(status_));
    logHostUpdateEvent(status_.state, status_.code);
    // A final status that went out after the hello's acknowledgement is one the broker may
    // acknowledge, as the poll's is.
    if (status_.state != "installing" && helloAcknowledged_) statusSent_ = true;
}

void HostUpdater::pollStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With nothing pending, or the final status already sent, the poll is used to carry on
    // removing the last stage folder.
    if (!pending_ || statusSent_) {
        try {
            cleanupStagingPass(environment_.staging, cleanup_);
        } catch (...) {
        }
        return;
    }
    const std::int64_t now = environment_.steadyMs();
    // Limits how often the result file is read. The worker sets lastPollMs_ at launch, so the
    // first check comes a full interval later.
    if (now - lastPollMs_ < environment_.statusPollMs) return;
    lastPollMs_ = now;
    refreshInstallResult(false);
    // A final status found before the hello is acknowledged is kept and tried again at the next
    // poll.
    if (status_.state != "installing" && helloAcknowledged_) {
        sendStatus(hostUpdateStatusJson(status_));
        statusSent_ = true;
        logHostUpdateEvent(status_.state, status_.code);
    }
}

// Takes no lock, so the worker can call it freely. Byte counts are added when progress is marked
// present.
void HostUpdater::reportStatus(const std::string& requestId, const std::string& state, const std::string& code,
                               const HostUpdateProgress& progress) {
    std::string body = "\"requestId\":" + jsonQuote(requestId) + ",\"state\":" + jsonQuote(state) +
                       ",\"code\":" + jsonQuote(code) + ",\"version\":" + jsonQuote(environment_.version);
    if (progress.present) {
        body += ",\"received\":" + std::to_string(progress.received) + ",\"total\":" + std::to_string(progress.total);
    }
    sendStatus(body);
    // Only the first progress report of an update reaches the event log.
    if (state == "downloading" && progress.present && progress.received > 0) return;
    logHostUpdateEvent(state, code);
}

void HostUpdater::sendStatus(const std::string& body) {
    // A send that throws must not end the update: on the worker the exception would reach run()
    // and be reported as a failure.
    try {
        sendText_("{\"type\":\"host.update.status\"," + body + "}");
    } catch (...) {
    }
}

void HostUpdater::logHostUpdateEvent(std::string_view state, std::string_view code) {
    if (!environment_.logEvent) return;
    try {
        // The last argument is the success flag; a deferred start is logged as successful because
        // just failed and rejected count against it.
        environment_.logEvent(hostUpdateStageNumber(state), hostUpdateCodeIndex(code),
                              state != "failed" && state != "rejected");
    } catch (...) {
    }
}

// ---- Saved state and result ----

bool HostUpdater::readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& out) {
    // Any doubt about the file gives false and leaves out untouched, so callers treat missing,
    // oversized and unreadable files alike.
    try {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error) || error) return false;
        // With no trust test configured no file is accepted, which also means a saved state is not
        // loaded.
        if (!environment_.isTrustedPath || !environment_.isTrustedPath(path)) return false;
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        // The size is bounded before the buffer is allocated; an empty file is refused too.
        if (error || size < 1 || size > maxBytes) return false;
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::string text(static_cast<std::size_t>(size), '\0');
        in.read(text.data(), static_cast<std::streamsize>(size));
        // A file that shrank after its size was taken gives fewer bytes and is refused rather than
        // parsed half.
        if (static_cast<std::uintmax_t>(in.gcount()) != size) return false;
        out = std::move(text);
        return true;
    } catch (...) {
        return false;
    }
}

void HostUpdater::loadPendingState() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    if (!readBoundedFile(environment_.statePath, kStateFileMaxBytes, text)) {
        // A launch clock without its state (a version that keeps none removed the state) names
        // no launch.
        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as present. A state file
        // that is there but was refused keeps its clock file.
        if (environment_.files.deleteFile && !environment_.statePath.empty() &&
            std::filesystem::symlink_status(environment_.statePath, error).type() ==
                std::filesystem::file_type::not_found) {
            environment_.files.deleteFile(hostUpdateLaunchClockPath(environment_.statePath));
        }
        return;
    }
    pending_ = parseHostUpdateState(text, environment_.stagingRoot);
    if (pending_) {
        // Needs pending_ already set, since it compares the clock with that request. The refresh
        // below in turn needs both adopted values to judge the timeout.
        adoptedElapsedMs_ = elapsedSinceLaunch();
        adoptedSteadyMs_ = environment_.steadyMs();
        refreshInstallResult(true);
    } else {
        // The file was read but does not parse, so it can name no update; removing it also lets
        // the sweep go ahead.
        deleteStateFiles();
    }
}

std::int64_t HostUpdater::elapsedSinceLaunch() {
    // Within the boot that launched the installer, the tick counts real time whatever the wall
    // clock did.
    try {
        std::string text;
        if (environment_.tickMs && environment_.bootIdentity &&
            readBoundedFile(hostUpdateLaunchClockPath(environment_.statePath), kLaunchClockFileMaxBytes, text)) {
            const std::optional<HostUpdateLaunchClock> launch = parseHostUpdateLaunchClock(text);
            // The clock must belong to this very launch and this boot, as ticks from another boot
            // have a different zero point.
            if (launch && launch->requestId == pending_->requestId && launch->startedAt == pending_->startedAt &&
                launch->bootIdentity == environment_.bootIdentity()) {
                const std::uint64_t tick = environment_.tickMs();
                // Launched at tick 500000 and read at 620000 gives 120000 ms. A tick below the
                // saved one cannot be right and falls through to the wall clock.
                if (tick >= launch->tickMs) return static_cast<std::int64_t>(tick - launch->tickMs);
            }
        }
    } catch (...) {
    }
    // Otherwise the stored launch stamp is the only link to the time before this start. A stamp
    // in the future is a moved clock: the wait is then counted from this start.
    return std::max<std::int64_t>(environment_.nowMs() - pending_->startedAt, 0);
}

void HostUpdater::saveLaunchClock(const HostUpdateState& state) {
    // Without it a restart reads the wait on the wall clock, as before it was kept.
    try {
        if (!environment_.tickMs || !environment_.bootIdentity || !environment_.files.saveState) return;
        HostUpdateLaunchClock launch;
        launch.requestId = state.requestId;
        launch.startedAt = state.startedAt;
        launch.tickMs = environment_.tickMs();
        launch.bootIdentity = environment_.bootIdentity();
        // A zero identity is treated as unknown: saved, it would match a zero read in a later boot
        // and make unrelated ticks comparable.
        if (launch.bootIdentity == 0) return;
        environment_.files.saveState(hostUpdateLaunchClockPath(environment_.statePath),
                                     hostUpdateLaunchClockJson(launch));
    } catch (...) {
    }
}

void HostUpdater::deleteStateFiles() {
    if (!environment_.files.deleteFile || environment_.statePath.empty()) return;
    try {
        // The state goes first. If the clock file is then left behind, the next start finds no
        // state and deletes it.
        environment_.files.deleteFile(environment_.statePath);
        environment_.files.deleteFile(hostUpdateLaunchClockPath(environment_.statePath));
    } catch (...) {
    }
}

void HostUpdater::sweepStagingRoot() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A save the service did not live through leaves its ".new" file; only the update thread,
    // which has not started yet, writes one.
    try {
        if (environment_.files.deleteFile && !environment_.statePath.empty()) {
            for (std::filesystem::path leftover :
                 {environment_.statePath, hostUpdateLaunchClockPath(environment_.statePath)}) {
                // The += appends to the file name without a separator, giving host-update.json.new
                // for the service's state path; the loop variable is a copy, so statePath is
                // unchanged.
                environment_.files.deleteFile(leftover += ".new");
            }
        }
    } catch (...) {
    }
    if (!environment_.staging.listFolder) return;
    // A state file that is there but could not be read may name a folder whose installer runs.
    std::error_code error;
    const auto state = std::filesystem::symlink_status(environment_.statePath, error);
    if (!pending_ && state.type() != std::filesystem::file_type::not_found) return;
    // The pending stage is handed over so the sweep can tell it from leftovers; without a pending
    // update the path is empty.
    sweepStagingFolders(environment_.staging, environment_.stagingRoot,
                        pending_ ? pending_->stage : std::filesystem::path());
}

// Resets memory alone; callers hold mutex_ and remove the files through deleteStateFiles().
void HostUpdater::clearPendingState() {
    pending_.reset();
    status_ = HostUpdateStatus{};
}

void HostUpdater::refreshInstallResult(bool force) {
    if (!pending_) return;
    // Unless forced, a final status for this request stands, so polls and repeated starts do not
    // replace an outcome already reached.
    if (!force && status_.requestId == pending_->requestId && status_.state != "installing") return;
    std::string text;
    std::optional<InstallResult> result;
    if (readBoundedFile(pending_->stage / "result.json", kResultFileMaxBytes, text)) result = parseInstallResult(text);
    // Time before this start plus time since: 120000 ms adopted and 30000 ms on the steady clock
    // make 150000, whatever the wall clock did meanwhile.
    const std::int64_t elapsed = adoptedElapsedMs_ + (environment_.steadyMs() - adoptedSteadyMs_);
    const bool timedOut = elapsed > environment_.resultTimeoutMs;
    status_ = deriveHostUpdateStatus(*pending_, result, timedOut, environment_.version);
}

// Called with mutex_ held, once the broker has the final result. The stage path is copied before
// clearPendingState() destroys it.
void HostUpdater::finishAcknowledgedUpdate() {
    if (!pending_) return;
    deleteStateFiles();
    const std::filesystem::path stage = pending_->stage;
    cleanup_.paths = stagingCleanupPaths(stage, pathOf(installerFileName(pending_->targetVersion)));
    cleanup_.passes = 0;
    clearPendingState();
    statusSent_ = false;
    resultReportable_ = false;
    try {
        // A first pass at once; pollStatus() runs further ones now that nothing is pending.
        cleanupStagingPass(environment_.staging, cleanup_);
    } catch (...) {
    }
}

// ---- The update thread ----

void HostUpdater::run(const HostUpdateRequest& request) {
    // An exception leaving the thread function would terminate the process, so each one ends here
    // as a failed status. Unknown codes become install_failed, other exceptions stage_failed.
    try {
        runSteps(request);
    } catch (const HostUpdateFailure& failure) {
        const std::string code = failure.what();
        reportStatus(request.requestId, "failed", isHostUpdateCode(code) ? code : "install_failed", {});
    } catch (...) {
        reportStatus(request.requestId, "failed", "stage_failed", {});
    }
}

namespace {

// What the thread made, removed again on every ending but a launch.
struct StagedInstaller {
    const HostUpdateEnvironment& environment;
    std::filesystem::path stage;
    std::filesystem::path installer;  // empty when this thread did not create it
    std::unique_ptr<InstallerFile> file;
    std::unique_ptr<InstallerLock> lock;
    bool launched = false;

    ~StagedInstaller() {
        // Both handles are closed before the deletes, since on Windows an open handle can keep a
        // file from being removed.
        file.reset();
        lock.reset();
        // After a launch the installer still needs the folder; it is removed after the broker's
        // acknowledgement instead.
        if (launched) return;
        try {
            if (!installer.empty() && environment.files.deleteFile) environment.files.deleteFile(installer);
            if (!stage.empty() && environment.staging.removeDirectory) environment.staging.removeDirectory(stage);
        } catch (...) {
        }
    }
};

// Exceptions of a step become one update code.
template <typename F>
auto orFail(const char* code, F&& step) {
    try {
        // Whatever the step throws is replaced, even a HostUpdateFailure with a code of its own.
        return step();
    } catch (...) {
        throw HostUpdateFailure(code);
    }
}

}  // namespace

void HostUpdater::runSteps(const HostUpdateRequest& request) {
    StagedInstaller staged{environment_, {}, {}, nullptr, nullptr};
    staged.stage = orFail("stage_failed", [&] { return environment_.prepareStagingDirectory(environment_.stagingRoot); });
    // The returned folder is checked against the staging root before anything is written into it.
    if (!isStagingDirectory(staged.stage, environment_.stagingRoot)) throw HostUpdateFailure("stage_failed");
    const std::filesystem::path installer = staged.stage / pathOf(request.filename);
    staged.file = environment_.files.createNew(installer);
    // An existing file is not ours to delete.
    if (!staged.file) throw HostUpdateFailure("stage_failed");
    staged.installer = installer;

    HashStream hash(sharedCryptoAccess(), u"SHA256", "installer_verification_failed");
    std::unique_ptr<HostUpdateDownload> download = orFail("download_failed", [&] {
        return environment_.createDownload(environment_.brokerOrigin, toWide(request.path));
    });
    if (!download || download->status() != 200) throw HostUpdateFailure("download_failed");
    const std::int64_t declared = download->contentLength();
    // An unknown length is -1 and has to be tested first, as the unsigned cast would turn it into
    // a huge number. The loop then enforces the size.
    if (declared >= 0 && static_cast<std::uint64_t>(declared) != request.size) {
        throw HostUpdateFailure("download_size_mismatch");
    }

    const std::uint64_t size = request.size;
    reportStatus(request.requestId, "downloading", "", {0, size, true});
    std::vector<std::uint8_t> buffer(kDownloadBuffer);
    std::uint64_t received = 0;
    std::uint64_t reported = 0;
    std::uint8_t head[2] = {};
    auto tick = std::chrono::steady_clock::now();
    for (;;) {
        // Cancelling sends no status; leaving the function lets the staged file and folder be
        // removed.
        if (cancel_.load()) return;
        const std::size_t n = orFail("download_failed", [&] { return download->read(buffer); });
        if (n == 0) break;
        // received stays at or below size, so the subtraction cannot wrap. With size 100000 and
        // 65536 received, a chunk over 34464 bytes fails before it is hashed or written.
        if (n > size - received || n > 4294967295u) throw HostUpdateFailure("download_size_mismatch");
        // Collects the first two bytes even if they come in separate chunks: after a one-byte
        // read, the next chunk's first byte lands in head[1].
        for (std::size_t i = 0; i < n && received + i < 2; ++i) head[received + i] = buffer[i];
        hash.update(std::span(buffer.data(), n));
        received += n;
        if (!staged.file->write(std::span(buffer.data(), n))) throw HostUpdateFailure("stage_failed");
        const auto now = std::chrono::steady_clock::now();
        // Progress needs both a second and a fiftieth of the size: for 50000000 bytes, at least
        // 1000000 new ones. The last chunk is reported regardless.
        if (received == size || (now - tick >= std::chrono::milliseconds(1000) && received - reported >= size / 50)) {
            reportStatus(request.requestId, "downloading", "", {received, size, true});
            reported = received;
            tick = std::chrono::steady_clock::now();
        }
    }
    download.reset();
    reportStatus(request.requestId, "verifying", "", {});
    // Catches a body that ended early; too long a body already failed in the loop.
    if (received != size) throw HostUpdateFailure("download_size_mismatch");
    if (lowerHex(hash.finish(32)) != request.sha256) throw HostUpdateFailure("hash_mismatch");
    if (received < 2 || head[0] != 'M' || head[1] != 'Z') throw HostUpdateFailure("not_executable");
    if (!staged.file->flush()) throw HostUpdateFailure("stage_failed");
    // The write handle is closed and the file reopened read-only; that handle stays open until
    // this function ends, past the launch. The size is then checked on the file itself.
    staged.file.reset();
    staged.lock = environment_.files.openReadOnly(installer);
    if (!staged.lock) throw HostUpdateFailure("stage_failed");
    const std::optional<std::uint64_t> stagedSize = staged.lock->size();
    if (!stagedSize || *stagedSize != size) throw HostUpdateFailure("download_size_mismatch");
    // The last chance to cancel: from here on the state is saved and the launch follows.
    if (cancel_.load()) return;

    HostUpdateState state;
    state.requestId = request.requestId;
    state.fromVersion = environment_.version;
    state.targetVersion = request.version;
    state.stage = staged.stage;
    state.startedAt = environment_.nowMs();
    // Written before the launch, so a service restarted during the install can find the update
    // again. If it cannot be saved, nothing is launched.
    if (!environment_.files.saveState(environment_.statePath, hostUpdateStateJson(state))) {
        throw HostUpdateFailure("stage_failed");
    }
    saveLaunchClock(state);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the installing status goes out, so a repeated start or a hello from then on
        // finds the pending update. The wait for a result counts from here.
        pending_ = state;
        status_ = deriveHostUpdateStatus(state, std::nullopt, false, environment_.version);
        statusSent_ = false;
        adoptedElapsedMs_ = 0;
        adoptedSteadyMs_ = environment_.steadyMs();
        lastPollMs_ = adoptedSteadyMs_;
    }
    reportStatus(request.requestId, "installing", "", {});
    if (environment_.launchInstaller(installer, staged.stage, request.allowDowngrade)) {
        staged.launched = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No installer is running, so the pending update is undone in memory and on disk;
        // otherwise later starts would be refused as busy. The throw then reports the failure and
        // the staged files are removed.
        clearPendingState();
    }
    deleteStateFiles();
    throw HostUpdateFailure("launch_failed");
}

}  // namespace host
