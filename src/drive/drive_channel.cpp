// The drive channel's handlers: every message the client sends, on the relay's reader thread.
// Until the client's ready message is accepted there is no session to keep, and any message
// refused ends it. After that one message ends only itself: a share that fails its checks is left
// out of the list, a reply that does not fit its request fails that request, and any other
// message that cannot be read or does not fit is dropped and counted. Only the client's own
// "drive.error", or a broken frame on the relay, ends a session that is under way.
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

void Redirection::refuseMessage() {
    {
        std::lock_guard state(state_);
        if (ready_) {
            ++refusedMessages_;
            return;
        }
    }
    failSession(kInvalid);
}

void Redirection::onChannelText(const std::string& text) {
    Json message;
    bool loneSurrogates = false;
    try {
        message = parseDriveChannelText(text, loneSurrogates);
    } catch (const std::exception&) {
        refuseMessage();
        return;
    }
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type == "drive.response") {
        if (!requests_ || !requests_->deliverResponse(message, loneSurrogates)) refuseMessage();
    } else if (type == "drive.shares") {
        // A name kept with its lone surrogates fails its own share's check, and only that share's.
        onShares(message);
    } else if (type == "drive.error") {
        // The client ends the session; a reason that cannot be read is not recorded as its own.
        if (loneSurrogates) {
            failSession(kInvalid);
            return;
        }
        const std::string reason = jsonString(&jsonMember(&message, "reason"));
        {
            std::lock_guard state(state_);
            if (failureReason_.empty() && !reason.empty() && reason.size() <= kMaxReasonBytes) failureReason_ = reason;
        }
        link_->closeConnection();
    } else if (loneSurrogates) {
        refuseMessage();
    } else if (type == "drive.ready") {
        onReady(message);
    } else if (type == "drive.open") {
        onOpen(message);
    } else {
        refuseMessage();
    }
}

void Redirection::onChannelBinary(const std::vector<std::uint8_t>& bytes) {
    if (!requests_ || !requests_->deliverData(bytes)) refuseMessage();
}

void Redirection::onReady(const Json& message) {
    {
        std::lock_guard state(state_);
        if (ready_) {
            // A second ready changes nothing of the session the first one began.
            ++refusedMessages_;
            return;
        }
    }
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
        accepted = jsonString(&jsonMember(&message, "sessionId")) == sessionId_;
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
    if (list == nullptr) {
        refuseMessage();
        return;
    }
    // A share that fails its checks (or comes after the eighth) is left out, as if not listed:
    // one odd name must not cost the client's other drives.
    std::map<std::string, Listed> listed;
    std::size_t leftOut = 0;
    for (const Json& element : *list) {
        const std::string id = jsonString(&jsonMember(&element, "id"));
        const std::string name = jsonString(&jsonMember(&element, "name"));
        const Json& readOnly = jsonMember(&element, "readOnly");
        if (listed.size() >= kMaxShares || !isShortIdentifier(id) || !isValidFileName(name, kShareNameUnits) ||
            !readOnly.isBool() || !listed.emplace(id, Listed{name, std::get<Json::kBool>(readOnly)}).second)
            ++leftOut;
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
    const auto count = [](std::size_t n) { return static_cast<std::int64_t>(n); };
    if (leftOut != 0) event(kOddNamesStage, false, count(list->size()), count(leftOut), "", 0);
}

void Redirection::onOpen(const Json& message) {
    std::uint32_t id = 0;
    std::string shareId;
    if (!parseDriveOpen(message, id, shareId)) {
        refuseMessage();
        return;
    }
    std::string answer;
    {
        std::unique_lock state(state_);
        if (!openSupported_ || !ready_ || ended_ || stopping_ || id <= lastOpenId_) {
            state.unlock();
            refuseMessage();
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
