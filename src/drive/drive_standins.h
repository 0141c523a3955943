// The stand-ins for drive collaborators: a WebClient mounter that finds no usable WebClient (so
// no share is ever given a letter it did not get), this build's until the mapping comes; and a
// WebDAV server that keeps the share table but serves nothing, for tests of the redirection.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "drive/drive_mounters.h"

namespace host::drive {

// Every share fails with "drive_webclient_unavailable", as a missing WebClient would.
class UnavailableMounter : public Mounter {
public:
    std::string prepare() override;
    bool oldLimit() override { return false; }
    bool sweep(std::uint32_t) override { return true; }
    std::vector<MountOutcome> map(std::uint32_t, std::uint16_t, const std::vector<MountShare>& shares) override;
    std::string open(std::uint32_t, std::uint16_t, const std::string&) override;
    std::vector<std::string> unmap(std::uint32_t, const std::vector<std::string>&) override { return {}; }
};

// No listener: start answers port 0, which only the mounter reads, and the stand-in mounter maps
// nothing through it.
class ShareTableServer : public DavServer {
public:
    std::uint16_t start() override { return 0; }
    void stop() override { clearShares(); }
    void clearShares() override;
    void setShare(const std::string& token, DavShare share) override;
    void removeShare(const std::string& token) override;
    void setNoticeCallback(std::function<void(const std::string& shareId)> callback) override;
    std::map<std::string, DavShare> table();

private:
    std::mutex lock_;
    std::map<std::string, DavShare> shares_;
    std::function<void(const std::string&)> notice_;
};


}  // namespace host::drive
