#include "drive/drive_redirection.h"

#include <algorithm>

#include "drive/drive_names.h"
#include "drive/drive_standins.h"
#include "drive/webdav/dav_server.h"
#include "foundation/files/data_dir.h"
#include "foundation/files/protected_file.h"
#include "foundation/text/text.h"
#include "foundation/platform/quietly.h"
#include "foundation/platform/thread_start.h"

namespace host::drive {

std::optional<DriveOffer> readDriveOffer(const Json& sessionStart) {
    if (jsonString(&jsonMember(&sessionStart, "driveProtocol")) != "drive-v1") return std::nullopt;
    DriveOffer offer;
    offer.url = jsonString(&jsonMember(&sessionStart, "driveUrl"));
    if (offer.url.empty()) return std::nullopt;
    const Json& fs = jsonMember(&sessionStart, "driveFs");
    offer.fs = fs.isBool() && std::get<Json::kBool>(fs);
    return offer;
}

RedirectionEnvironment nativeRedirectionEnvironment() {
    RedirectionEnvironment e;
    e.server = webdav::webDavServers();
    e.clock = steadyWaitClock();
    e.events = operationalDriveEvents();
    e.newToken = [] { return newShareToken(); };
    e.leftovers = nativeDriveLeftoverStore();
    return e;
}

DriveLeftoverStore nativeDriveLeftoverStore() {
    const auto file = [] { return hostDataDirectory() / "private" / "drive-leftovers.json"; };
    DriveLeftoverStore store;
    store.load = [file] {
        std::vector<std::uint32_t> sessions;
        try {
            const std::optional<std::string> text = readProtectedSmallFile(file());
            if (!text || text->empty()) return sessions;
            const Json record = parseControlJson(*text);
            const auto* list = std::get_if<Json::kArray>(&jsonMember(&record, "sessions"));
            if (list == nullptr) return sessions;
            for (const Json& entry : *list) {
                double session = 0;
                if (sessions.size() < kDriveLeftoverSessionsMax && jsonWholeNumberAtMost(&entry, 4294967295.0, session) &&
                    std::find(sessions.begin(), sessions.end(), static_cast<std::uint32_t>(session)) == sessions.end())
                    sessions.push_back(static_cast<std::uint32_t>(session));
            }
        } catch (...) {
            sessions.clear();
        }
        return sessions;
    };
    store.save = [file](const std::vector<std::uint32_t>& sessions) {
        try {
            std::string text;
            if (!sessions.empty()) {
                text = "{\"sessions\":[";
                for (std::size_t i = 0; i < sessions.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(sessions[i]);
                text += "]}";
                ensureHostDataDirectories();
            }
            writeProtectedSmallFile(file(), text);
        } catch (...) {
            // Kept in memory: the service's next sweep still tries.
        }
    };
    return store;
}

Redirection::Redirection(std::unique_ptr<Link> link, std::unique_ptr<Mounter> mounter, std::int64_t requestTimeoutMs,
                         std::unique_ptr<fs::FsMounter> fsMounter, RedirectionEnvironment environment)
    : link_(std::move(link)),
      mounter_(std::move(mounter)),
      timeoutMs_(requestTimeoutMs),
      fs_(std::move(fsMounter)),
      environment_(std::move(environment)) {
    if (fs_) fs_->setFailureHandler([this] { onHelperFailed(); });
    if (environment_.leftovers.load) leftovers_ = environment_.leftovers.load();
    // Without its thread the sweep waits for the next session's, which sweeps them too.
    if (!leftovers_.empty()) startSweeper();
}

void Redirection::startSweeper() {
    sweeping_ = true;
    try {
        sweeper_ = startThread(ThreadRole::driveSweep, [this] {
            sweepLeftovers();
            sweeping_ = false;
        });
    } catch (...) {
        sweeping_ = false;
    }
}

void Redirection::sweepLeftoversSoon() {
    std::unique_lock life(lifecycle_, std::try_to_lock);
    if (!life.owns_lock() || running_ || sweeping_.load() || leftoverSessions().empty()) return;
    joinSweeper();
    startSweeper();
}

Redirection::~Redirection() {
    stop();
    joinSweeper();
    server_.reset();
    requests_.reset();
}

void Redirection::event(std::uint32_t stage, bool ok, std::int64_t expected, std::int64_t missing,
                        const std::string& reason, std::uint32_t cause) {
    try {
        if (environment_.events) environment_.events(driveEventValues(stage, ok, expected, missing, reason, cause));
    } catch (...) {
        // Recording never fails the caller.
    }
}

void Redirection::start(const Credentials& credentials, const std::string& sessionId, const std::string& relayUrl,
                        std::uint32_t windowsSession, bool fsWanted) {
    std::lock_guard life(lifecycle_);
    stop();
    // The mounter serves one caller at a time: the sweep of what earlier runs left goes first.
    joinSweeper();
    {
        std::lock_guard state(state_);
        sessionId_ = sessionId;
        windowsSession_ = windowsSession;
        useFs_ = fsWanted && fs_ != nullptr;
        shares_.clear();
        removedTokens_.clear();
        pendingOpen_.reset();
        sentNotices_.clear();
        webClientError_.clear();
        failureReason_.clear();
        refusedMessages_ = 0;
        lastOpenId_ = 0;
        openSupported_ = noticesEnabled_ = ready_ = ended_ = stopping_ = webClientPrepared_ = pendingWork_ = false;
    }
    requests_ = std::make_unique<Requests>([this](std::string text) { return link_->sendText(std::move(text)); },
                                           [this](std::vector<std::uint8_t> bytes) {
                                               return link_->sendBinary(std::move(bytes));
                                           },
                                           timeoutMs_, environment_.clock);
    server_.reset();
    server_ = environment_.server(*requests_, timeoutMs_);
    server_->setNoticeCallback([this](const std::string&) { notice("drive_file_too_large", 12); });
    try {
        mapping_ = startThread(ThreadRole::driveMapping, [this] { mapShares(); });
    } catch (...) {
        // No share can be mapped: the redirection does not begin, and its server goes.
        server_->stop();
        server_.reset();
        requests_.reset();
        throw;
    }
    running_ = true;
    try {
        link_->open(
            credentials, sessionId, relayUrl, [this](std::string text) { onChannelText(text); },
            [this](std::vector<std::uint8_t> bytes) { onChannelBinary(bytes); }, [this] { endSession(); });
    } catch (...) {
        endSession();
    }
}

std::vector<std::uint32_t> Redirection::leftoverSessions() {
    std::lock_guard guard(leftoverLock_);
    return leftovers_;
}

void Redirection::noteLeftovers(std::uint32_t session) {
    std::lock_guard guard(leftoverLock_);
    if (std::find(leftovers_.begin(), leftovers_.end(), session) != leftovers_.end()) return;
    if (leftovers_.size() >= kDriveLeftoverSessionsMax) leftovers_.erase(leftovers_.begin());
    leftovers_.push_back(session);
    if (environment_.leftovers.save) environment_.leftovers.save(leftovers_);
}

void Redirection::sweepSession(std::uint32_t session) {
    if (!mounter_->sweep(session)) return;
    std::lock_guard guard(leftoverLock_);
    const auto found = std::find(leftovers_.begin(), leftovers_.end(), session);
    if (found == leftovers_.end()) return;
    leftovers_.erase(found);
    if (environment_.leftovers.save) environment_.leftovers.save(leftovers_);
}

void Redirection::sweepLeftovers() {
    for (const std::uint32_t session : leftoverSessions()) sweepSession(session);
}

void Redirection::joinSweeper() {
    if (sweeper_.joinable()) sweeper_.join();
}

std::vector<std::string> Redirection::unmapWebDrives(std::uint32_t session, const std::vector<std::string>& tokens) {
    std::vector<std::string> left = mounter_->unmap(session, tokens);
    if (!left.empty()) noteLeftovers(session);
    return left;
}

void Redirection::stop() {
    std::lock_guard life(lifecycle_);
    if (!running_) return;
    {
        std::lock_guard state(state_);
        stopping_ = true;
    }
    stateSignal_.notify_all();
    link_->close();
    endSession();
    if (mapping_.joinable()) mapping_.join();
    if (server_) {
        server_->stop();
        server_.reset();
    }
    requests_.reset();
    running_ = false;
}

void Redirection::beginStop() {
    std::unique_lock life(lifecycle_, std::try_to_lock);
    if (!life.owns_lock() || !running_) return;
    {
        std::lock_guard state(state_);
        stopping_ = true;
    }
    stateSignal_.notify_all();
    link_->closeConnection();
    endSession();
}

void Redirection::endSession() {
    std::string reason;
    {
        std::lock_guard state(state_);
        if (ended_) return;
        ended_ = true;
        reason = !failureReason_.empty() ? failureReason_ : stopping_ ? "session_ended" : "drive_transport_closed";
    }
    if (fs_) fs_->sessionEnded();
    if (requests_) requests_->failAll();
    if (server_) server_->clearShares();
    event(5, false, -1, -1, reason, 0);
    stateSignal_.notify_all();
}

void Redirection::onHelperFailed() {
    event(16, false, -1, -1, "", 0);
    {
        std::lock_guard state(state_);
        if (failureReason_.empty()) failureReason_ = "drive_helper_failed";
    }
    link_->closeConnection();
}

void Redirection::notice(const std::string& code, std::uint32_t stage) {
    bool fresh = false;
    bool enabled = false;
    {
        std::lock_guard state(state_);
        fresh = !ended_ && !stopping_ && sentNotices_.insert(code).second;
        enabled = noticesEnabled_;
    }
    if (!fresh) return;
    if (stage == 12) event(12, false, -1, -1, "", 0);
    if (enabled) link_->sendText("{\"type\":\"drive.notice\",\"code\":" + jsonQuote(code) + "}");
}

std::map<std::string, DriveShare> Redirection::shares() {
    std::lock_guard state(state_);
    return shares_;
}

bool Redirection::ended() {
    std::lock_guard state(state_);
    return ended_;
}

bool Redirection::running() {
    std::lock_guard life(lifecycle_);
    return running_;
}

std::string Redirection::failureReason() {
    std::lock_guard state(state_);
    return failureReason_;
}

std::uint64_t Redirection::refusedMessages() {
    std::lock_guard state(state_);
    return refusedMessages_;
}

Backend* Redirection::backend() {
    std::lock_guard life(lifecycle_);
    return requests_.get();
}

}  // namespace host::drive
