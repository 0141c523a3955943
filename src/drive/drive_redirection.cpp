#include "drive/drive_redirection.h"

#include "drive/drive_names.h"
#include "drive/drive_standins.h"
#include "drive/webdav/dav_server.h"
#include "foundation/text/text.h"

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
    return e;
}

Redirection::Redirection(std::unique_ptr<Link> link, std::unique_ptr<Mounter> mounter, std::int64_t requestTimeoutMs,
                         std::unique_ptr<fs::FsMounter> fsMounter, RedirectionEnvironment environment)
    : link_(std::move(link)),
      mounter_(std::move(mounter)),
      timeoutMs_(requestTimeoutMs),
      fs_(std::move(fsMounter)),
      environment_(std::move(environment)) {
    if (fs_) fs_->setFailureHandler([this] { onHelperFailed(); });
}

Redirection::~Redirection() {
    stop();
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
    mapping_ = std::thread([this] { mapShares(); });
    running_ = true;
    try {
        link_->open(
            credentials, sessionId, relayUrl, [this](std::string text) { onChannelText(text); },
            [this](std::vector<std::uint8_t> bytes) { onChannelBinary(bytes); }, [this] { endSession(); });
    } catch (...) {
        endSession();
    }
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
