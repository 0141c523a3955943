#include "drive/drive_standins.h"

namespace host::drive {

namespace {
constexpr char kUnavailable[] = "drive_webclient_unavailable";
}

std::string UnavailableMounter::prepare() { return kUnavailable; }

std::vector<MountOutcome> UnavailableMounter::map(std::uint32_t, std::uint16_t, const std::vector<MountShare>& shares) {
    std::vector<MountOutcome> outcomes;
    for (const MountShare& share : shares) outcomes.push_back({share.token, "", kUnavailable, 0});
    return outcomes;
}

std::string UnavailableMounter::open(std::uint32_t, std::uint16_t, const std::string&) { return "drive_open_unavailable"; }

void ShareTableServer::clearShares() {
    std::lock_guard guard(lock_);
    shares_.clear();
}

void ShareTableServer::setShare(const std::string& token, DavShare share) {
    std::lock_guard guard(lock_);
    shares_[token] = std::move(share);
}

void ShareTableServer::removeShare(const std::string& token) {
    std::lock_guard guard(lock_);
    shares_.erase(token);
}

void ShareTableServer::setNoticeCallback(std::function<void(const std::string& shareId)> callback) {
    std::lock_guard guard(lock_);
    notice_ = std::move(callback);
}

std::map<std::string, DavShare> ShareTableServer::table() {
    std::lock_guard guard(lock_);
    return shares_;
}

}  // namespace host::drive
