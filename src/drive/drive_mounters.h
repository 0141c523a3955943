// What the drive redirection works through: the WebClient mounter, the file-system mounter and
// the loopback WebDAV server, as contracts, with the records that cross them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/drive_requests.h"

namespace host::drive {

struct MountShare {
    std::string token;
    std::string label;
};

struct MountRequest {
    std::string token;
    std::string shareId;
    std::string name;
    bool readOnly = false;
};

struct MountOutcome {
    std::string token;
    std::string letter;  // "D" to "Z"; empty: the share got no drive (a failure, even without an error)
    std::string error;
    std::uint32_t code = 0;  // the failure's numeric code as the mounter learned it, 0 none
};

struct DavShare {
    std::string shareId;
    bool readOnly = false;
};

// The WebClient path; every call comes from the share mapping thread, or before it starts
// from the sweep of what earlier sessions left. Only open may throw.
class Mounter {
public:
    virtual ~Mounter() = default;
    // "drive_webclient_unavailable" or empty (usable). Writes its own event.
    virtual std::string prepare() = 0;
    // The last prepare left WebClient with raised limits not yet in force.
    virtual bool oldLimit() = 0;
    // Removes this system's WebDAV drives in the user's session; true when none is left there
    // (or the session has no user, whose drives went with the logon).
    virtual bool sweep(std::uint32_t windowsSession) = 0;
    // One outcome per share, in order.
    virtual std::vector<MountOutcome> map(std::uint32_t windowsSession, std::uint16_t port,
                                          const std::vector<MountShare>& shares) = 0;
    // Empty when the share's window was opened, else an open failure code.
    virtual std::string open(std::uint32_t windowsSession, std::uint16_t port, const std::string& token) = 0;
    // Removes the drives of the tokens; the tokens whose drives may still be there.
    virtual std::vector<std::string> unmap(std::uint32_t windowsSession, const std::vector<std::string>& tokens) = 0;
};

namespace fs {

// The WinFsp path. sessionEnded and the failure handler may come from any thread; the rest from
// the share mapping thread. Only open may throw.
class FsMounter {
public:
    virtual ~FsMounter() = default;
    virtual bool available() = 0;
    virtual std::vector<MountOutcome> mount(std::uint32_t windowsSession, Backend& backend,
                                            const std::vector<MountRequest>& requests) = 0;
    virtual void setReadOnly(const std::string& token, bool readOnly) = 0;
    // Unmounts the shares of the tokens; the tokens whose file systems may still be there.
    virtual std::vector<std::string> unmount(const std::vector<std::string>& tokens) = 0;
    virtual std::string open(std::uint32_t windowsSession, const std::string& token) = 0;
    virtual void sessionEnded() = 0;
    virtual void shutdown() = 0;
    virtual void setFailureHandler(std::function<void()> handler) = 0;
};

}  // namespace fs

// The loopback WebDAV server of one drive session, as the redirection and the drive channel use
// it. The share table is changed under the server's own lock, which comes after the
// redirection's state lock.
class DavServer {
public:
    virtual ~DavServer() = default;
    // Listens on loopback and returns the port (the current one when already listening). Throws
    // "drive_server_failed" when no port can be opened.
    virtual std::uint16_t start() = 0;
    // Stops listening, ends every connection, waits for the server's threads; empties the table.
    virtual void stop() = 0;
    virtual void clearShares() = 0;
    virtual void setShare(const std::string& token, DavShare share) = 0;
    virtual void removeShare(const std::string& token) = 0;
    // Called (with a share id) outside the server's lock when a file is too large for WebDAV.
    virtual void setNoticeCallback(std::function<void(const std::string& shareId)> callback) = 0;
};

// Makes a session's server over its request table; throws "drive_server_failed" when the socket
// library cannot start.
using DavServerFactory = std::function<std::unique_ptr<DavServer>(Backend& requests, std::int64_t timeoutMs)>;

}  // namespace host::drive
