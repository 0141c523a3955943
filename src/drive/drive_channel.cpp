// The drive channel's handlers: every message the client sends, on the relay's reader thread.
// A message the session refuses ends it; the session never goes on after a violation.
#include <set>

#include "drive/drive_names.h"
#include "drive/drive_open.h"
#include "drive/drive_redirection.h"
#include "foundation/text/text.h"

namespace host::drive {

namespace {
constexpr char kInvalid[] = "drive_invalid_message";
constexpr std::size_t kMaxShares = 8;
constexpr std::size_t kMaxReasonBytes = 64;
}  // namespace

void Redirection::failSession(const std::string& reason) {
    {
        std::lock_guard state(state_);
        if (failureReason_.empty()) failureReason_ = reason;
    }
    link_->closeConnection();
}

void Redirection::onChannelText(const std::string& text) {
    Json message;
    bool loneSurrogates = false;
    try {
        message = parseDriveChannelText(text, loneSurrogates);
    } catch (const std::exception&) {
        failSession(kInvalid);
        return;
    }
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type == "drive.response") {
        if (!requests_ || !requests_->deliverResponse(message, loneSurrogates)) failSession(kInvalid);
    } else if (loneSurrogates) {
        failSession(kInvalid);
    } else if (type == "drive.error") {
        const std::string reason = jsonString(&jsonMember(&message, "reason"));
        {
            std::lock_guard state(state_);
            if (failureReason_.empty() && !reason.empty() && reason.size() <= kMaxReasonBytes) failureReason_ = reason;
        }
        link_->closeConnection();
    } else if (type == "drive.ready") {
        onReady(message);
    } else if (type == "drive.open") {
        onOpen(message);
    } else if (type == "drive.shares") {
        onShares(message);
    } else {
        failSession(kInvalid);
    }
}

void Redirection::onChannelBinary(const std::vector<std::uint8_t>& bytes) {
    if (requests_ && requests_->deliverData(bytes)) return;
    {
        std::lock_guard state(state_);
        if (failureReason_.empty()) failureReason_ = kInvalid;
    }
    link_->closeConnection();
}

void Redirection::onReady(const Json& message) {
    const Json& limits = jsonMember(&message, "limits");
    const Json& chunk = jsonMember(&limits, "chunkBytes");
    const bool acceptable = jsonString(&jsonMember(&message, "protocol")) == "drive-v1" && limits.isObject() &&
                            chunk.isNumber() && std::get<Json::kNumber>(chunk) == kChunkBytes &&
                            jsonNumber(&jsonMember(&limits, "maxInFlight"), 0) == kMaxInFlight;
    if (!acceptable) {
        failSession(kInvalid);
        return;
    }
    bool accepted = false;
    {
        std::lock_guard state(state_);
        accepted = !ready_ && jsonString(&jsonMember(&message, "sessionId")) == sessionId_;
        ready_ = true;
        openSupported_ = jsonString(&jsonMember(&message, "openProtocol")) == "drive.open-v1";
        const Json& notices = jsonMember(&message, "notices");
        if (notices.isBool()) noticesEnabled_ = std::get<Json::kBool>(notices);
    }
    if (!accepted) {
        failSession(kInvalid);
        return;
    }
    std::uint16_t port = 0;
    try {
        port = server_->start();
    } catch (...) {
        failSession("drive_server_failed");
        return;
    }
    {
        std::lock_guard state(state_);
        port_ = port;
    }
    event(1, true, -1, -1, "", 0);
    {
        std::lock_guard state(state_);
        pendingWork_ = true;
    }
    stateSignal_.notify_all();
}

void Redirection::onShares(const Json& message) {
    struct Listed {
        std::string name;
        bool readOnly = false;
    };
    const auto* list = std::get_if<Json::kArray>(&jsonMember(&message, "shares"));
    if (list == nullptr || list->size() > kMaxShares) {
        failSession(kInvalid);
        return;
    }
    std::map<std::string, Listed> listed;
    for (const Json& element : *list) {
        const std::string id = jsonString(&jsonMember(&element, "id"));
        const std::string name = jsonString(&jsonMember(&element, "name"));
        const Json& readOnly = jsonMember(&element, "readOnly");
        if (!isShortIdentifier(id) || !isValidFileName(name, kShareNameUnits) || !readOnly.isBool() ||
            !listed.emplace(id, Listed{name, std::get<Json::kBool>(readOnly)}).second) {
            failSession(kInvalid);
            return;
        }
    }
    {
        std::unique_lock state(state_);
        if (!ready_ || ended_) {
            state.unlock();
            failSession(kInvalid);
            return;
        }
        for (auto it = shares_.begin(); it != shares_.end();) {
            if (listed.count(it->first) != 0) {
                ++it;
                continue;
            }
            server_->removeShare(it->second.token);
            removedTokens_.push_back(it->second.token);
            it = shares_.erase(it);
        }
        for (const auto& [id, share] : listed) {
            auto found = shares_.find(id);
            if (found == shares_.end()) {
                DriveShare record;
                record.id = id;
                record.name = share.name;
                record.token = environment_.newToken();
                found = shares_.emplace(id, std::move(record)).first;
            }
            found->second.readOnly = share.readOnly;
            server_->setShare(found->second.token, DavShare{id, share.readOnly});
        }
        pendingWork_ = true;
    }
    stateSignal_.notify_all();
}

void Redirection::onOpen(const Json& message) {
    std::uint32_t id = 0;
    std::string shareId;
    if (!parseDriveOpen(message, id, shareId)) {
        failSession(kInvalid);
        return;
    }
    std::string answer;
    {
        std::unique_lock state(state_);
        if (!openSupported_ || !ready_ || ended_ || stopping_ || id <= lastOpenId_) {
            state.unlock();
            failSession(kInvalid);
            return;
        }
        lastOpenId_ = id;
        if (pendingOpen_) {
            answer = "drive_busy";
        } else {
            const auto found = shares_.find(shareId);
            if (found == shares_.end() || found->second.state != DriveShareState::Mapped) {
                answer = "drive_share_unknown";
            } else {
                pendingOpen_ = PendingOpen{id, shareId, found->second.token, false};
                pendingWork_ = true;
            }
        }
    }
    if (!answer.empty())
        link_->sendText(formatDriveOpened(id, shareId, answer));
    else
        stateSignal_.notify_all();
}

}  // namespace host::drive
