// The share mapping thread: all slow drive work (the mounters start helpers in the user's
// session) happens here, in passes, while the channel handlers only record what the client
// wants. The state lock is never held across a mounter or link call.
#include <algorithm>

#include "drive/drive_open.h"
#include "drive/drive_redirection.h"
#include "foundation/text/text.h"

namespace host::drive {

namespace {

const char* stateText(DriveShareState state) {
    switch (state) {
        case DriveShareState::Mapped:
            return "mapped";
        case DriveShareState::Failed:
            return "failed";
        default:
            return "pending";
    }
}

void removeTokens(std::vector<std::string>& drives, const std::vector<std::string>& tokens) {
    drives.erase(std::remove_if(drives.begin(), drives.end(),
                                [&](const std::string& t) {
                                    return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
                                }),
                 drives.end());
}

}  // namespace

std::string Redirection::mountedTextLocked() const {
    std::string text = "{\"type\":\"drive.mounted\",\"shares\":[";
    bool first = true;
    for (const auto& [id, share] : shares_) {
        if (!first) text += ',';
        first = false;
        text += "{\"id\":" + jsonQuote(id) + ",\"state\":\"" + stateText(share.state) + "\"";
        if (share.state == DriveShareState::Mapped) text += ",\"letter\":\"" + share.letter + "\"";
        if (share.state == DriveShareState::Failed) text += ",\"error\":" + jsonQuote(share.error);
        text += '}';
    }
    return text + "]}";
}

DriveShare* Redirection::shareByTokenLocked(const std::string& token) {
    for (auto& [id, share] : shares_)
        if (share.token == token) return &share;
    return nullptr;
}

void Redirection::serveOpen() {
    std::optional<PendingOpen> copy;
    bool viaFs = false;
    {
        std::lock_guard state(state_);
        if (pendingOpen_ && !pendingOpen_->taken) {
            pendingOpen_->taken = true;
            copy = *pendingOpen_;
            const auto found = shares_.find(copy->shareId);
            viaFs = found != shares_.end() && found->second.viaFs;
        }
    }
    if (!copy) return;
    bool usable = false;
    std::uint32_t session = 0;
    std::uint16_t port = 0;
    {
        std::lock_guard state(state_);
        const auto found = shares_.find(copy->shareId);
        usable = !ended_ && !stopping_ && found != shares_.end() && found->second.state == DriveShareState::Mapped &&
                 found->second.token == copy->token;
        session = windowsSession_;
        port = port_;
    }
    std::string result = "drive_share_unknown";
    if (usable) {
        try {
            result = viaFs && fs_ ? fs_->open(session, copy->token) : mounter_->open(session, port, copy->token);
        } catch (...) {
            result = "drive_open_unknown";
        }
    }
    bool due = false;
    {
        std::lock_guard state(state_);
        if (!ended_ && !stopping_ && pendingOpen_ && pendingOpen_->id == copy->id) {
            due = true;
            const auto found = shares_.find(copy->shareId);
            if (found == shares_.end() || found->second.token != copy->token ||
                found->second.state != DriveShareState::Mapped)
                result = "drive_share_unknown";
        }
        pendingOpen_.reset();
    }
    if (due) link_->sendText(formatDriveOpened(copy->id, copy->shareId, result));
}

void Redirection::mapShares() {
    std::vector<std::string> webDrives;
    std::set<std::string> fsDrives;
    // Drives an earlier stop could not take away go first, whichever road this session takes.
    sweepLeftovers();
    while (true) {
        std::vector<MountShare> newShares;
        std::vector<MountRequest> mountRequests;
        std::vector<std::pair<std::string, bool>> readOnlyChanges;
        std::vector<std::string> withdrawn;
        std::uint32_t session = 0;
        std::uint16_t port = 0;
        bool useFs = false;
        std::string pendingText;
        {
            std::unique_lock state(state_);
            stateSignal_.wait(state, [&] { return pendingWork_ || ended_ || stopping_; });
            if (ended_ || stopping_) break;
            pendingWork_ = false;
            session = windowsSession_;
            port = port_;
            useFs = useFs_;
            withdrawn.swap(removedTokens_);
            for (auto& [id, share] : shares_) {
                if (share.state == DriveShareState::Announced) {
                    share.state = DriveShareState::Pending;
                    newShares.push_back({share.token, share.name});
                    mountRequests.push_back({share.token, id, share.name, share.readOnly});
                } else if (share.state == DriveShareState::Mapped && share.viaFs &&
                           share.appliedReadOnly != share.readOnly) {
                    share.appliedReadOnly = share.readOnly;
                    readOnlyChanges.emplace_back(share.token, share.readOnly);
                }
            }
            if (!newShares.empty()) pendingText = mountedTextLocked();
        }

        serveOpen();

        if (!useFs && !webClientPrepared_) {
            webClientError_ = mounter_->prepare();
            webClientPrepared_ = true;
            if (mounter_->oldLimit()) notice("drive_webclient_old_limit", 10);
            if (webClientError_.empty()) sweepSession(session);
        }
        if (fs_)
            for (const auto& [token, readOnly] : readOnlyChanges) fs_->setReadOnly(token, readOnly);

        std::vector<std::string> webGone, fsGone;
        for (const std::string& token : withdrawn) {
            if (fsDrives.count(token) != 0)
                fsGone.push_back(token);
            else if (std::find(webDrives.begin(), webDrives.end(), token) != webDrives.end())
                webGone.push_back(token);
        }
        if (!webGone.empty()) {
            const std::vector<std::string> left = unmapWebDrives(session, webGone);
            removeTokens(webDrives, webGone);
            event(4, left.empty(), static_cast<std::int64_t>(webGone.size()), static_cast<std::int64_t>(left.size()), "", 0);
        }
        if (!fsGone.empty() && fs_) {
            const std::vector<std::string> left = fs_->unmount(fsGone);
            for (const std::string& token : fsGone) fsDrives.erase(token);
            event(4, left.empty(), static_cast<std::int64_t>(fsGone.size()), static_cast<std::int64_t>(left.size()), "", 0);
        }
        if (!pendingText.empty()) link_->sendText(pendingText);
        if (newShares.empty()) continue;

        std::vector<MountOutcome> outcomes;
        std::set<std::string> mountedNow;
        std::map<std::string, bool> mountedReadOnly;
        std::vector<MountShare> fallback;
        if (!useFs || !fs_) {
            fallback = newShares;
        } else if (!fs_->available()) {
            const auto count = static_cast<std::int64_t>(newShares.size());
            event(15, false, count, count, "", 0);
            fallback = newShares;
        } else {
            const std::vector<MountOutcome> fsOutcomes = fs_->mount(session, *requests_, mountRequests);
            std::int64_t failures = 0;
            std::string firstError;
            std::uint32_t firstCode = 0;
            for (const MountOutcome& outcome : fsOutcomes) {
                if (!outcome.letter.empty()) {
                    outcomes.push_back(outcome);
                    mountedNow.insert(outcome.token);
                    fsDrives.insert(outcome.token);
                } else if (failures++ == 0) {
                    firstError = outcome.error;
                    firstCode = outcome.code;
                }
            }
            for (const MountRequest& request : mountRequests) mountedReadOnly[request.token] = request.readOnly;
            event(13, failures == 0, static_cast<std::int64_t>(fsOutcomes.size()), failures, firstError, firstCode);
            for (const MountShare& share : newShares)
                if (mountedNow.count(share.token) == 0) fallback.push_back(share);
            if (failures != 0) event(14, false, failures, failures, firstError, firstCode);
        }
        if (!fallback.empty()) {
            if (!webClientPrepared_) {
                webClientError_ = mounter_->prepare();
                webClientPrepared_ = true;
                if (webClientError_.empty()) sweepSession(session);
            }
            if (!webClientError_.empty()) {
                for (const MountShare& share : fallback) outcomes.push_back({share.token, "", webClientError_, 0});
            } else {
                std::vector<MountOutcome> mapped = mounter_->map(session, port, fallback);
                outcomes.insert(outcomes.end(), mapped.begin(), mapped.end());
            }
        }

        std::vector<std::string> webUndo, fsUndo;
        std::int64_t failures = 0;
        std::string firstError;
        std::uint32_t firstCode = 0;
        std::string finalText;
        {
            std::lock_guard state(state_);
            for (const MountOutcome& outcome : outcomes) {
                const bool isFs = mountedNow.count(outcome.token) != 0;
                if (!outcome.letter.empty() && !isFs) webDrives.push_back(outcome.token);
                DriveShare* share = shareByTokenLocked(outcome.token);
                if (share == nullptr || ended_ || stopping_) {
                    if (!outcome.letter.empty()) (isFs ? fsUndo : webUndo).push_back(outcome.token);
                    continue;
                }
                if (!outcome.letter.empty()) {
                    share->state = DriveShareState::Mapped;
                    share->letter = outcome.letter;
                    share->viaFs = isFs;
                    if (isFs) {
                        const auto found = mountedReadOnly.find(outcome.token);
                        share->appliedReadOnly = found != mountedReadOnly.end() && found->second;
                        if (share->appliedReadOnly != share->readOnly) pendingWork_ = true;
                    } else {
                        share->appliedReadOnly = share->readOnly;
                    }
                } else {
                    share->state = DriveShareState::Failed;
                    share->error = outcome.error.empty() ? "drive_map_failed" : outcome.error;
                    if (failures++ == 0) {
                        firstError = share->error;
                        firstCode = outcome.code;
                    }
                }
            }
            for (auto& [id, share] : shares_) {
                if (share.state != DriveShareState::Pending) continue;
                share.state = DriveShareState::Failed;
                share.error = "drive_map_failed";
                ++failures;
            }
            if (!ended_ && !stopping_) finalText = mountedTextLocked();
        }
        if (!webUndo.empty()) {
            unmapWebDrives(session, webUndo);
            removeTokens(webDrives, webUndo);
        }
        if (!fsUndo.empty() && fs_) {
            fs_->unmount(fsUndo);
            for (const std::string& token : fsUndo) fsDrives.erase(token);
        }
        event(failures != 0 ? 3 : 2, failures == 0, static_cast<std::int64_t>(outcomes.size()), failures, firstError,
              firstCode);
        if (!finalText.empty()) link_->sendText(finalText);
    }

    std::uint32_t session = 0;
    {
        std::lock_guard state(state_);
        session = windowsSession_;
    }
    if (!webDrives.empty()) {
        // What is left is told as it is, and swept at the next session or the service's start.
        const std::vector<std::string> left = unmapWebDrives(session, webDrives);
        event(4, left.empty(), static_cast<std::int64_t>(webDrives.size()), static_cast<std::int64_t>(left.size()), "", 0);
    }
    if (!fsDrives.empty() && fs_) {
        // What the helper did not confirm is told as it is; the helper's shutdown below ends it,
        // and its file systems with it.
        const std::vector<std::string> left = fs_->unmount(std::vector<std::string>(fsDrives.begin(), fsDrives.end()));
        event(4, left.empty(), static_cast<std::int64_t>(fsDrives.size()), static_cast<std::int64_t>(left.size()), "", 0);
    }
    if (fs_) fs_->shutdown();
}

}  // namespace host::drive
