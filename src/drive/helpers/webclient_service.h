// The machine's WebClient service (the WebDAV redirector) as the service controls it: its
// state, its size limits in the registry, start and restart, and whether other WebDAV drives
// depend on it. Every call asks the machine afresh; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drive/helpers/webclient_mounter.h"

namespace host::drive {

inline constexpr char16_t kWebClientParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters";
inline constexpr char16_t kDriveRecordKey[] = u"SOFTWARE\\Zorvane\\Host\\Drive";
inline constexpr int kWebClientWaitSteps = 150;
inline constexpr std::uint32_t kWebClientWaitStepMs = 100;
inline constexpr std::uint32_t kConnectionsHelperTimeoutMs = 10000;

// One row of the TCP table with its owning process.
struct TcpRow {
    std::uint32_t processId = 0;
    bool established = false;
    bool loopback = false;  // 127.x.x.x or ::1
};

struct WebClientAccess {
    std::function<std::uint32_t()> serviceState;  // queryWebClientServiceState
    // REG_DWORD under the Parameters key; nothing when missing or of another type.
    std::function<std::optional<std::uint32_t>(const std::u16string& name)> readLimit;
    std::function<bool(const std::u16string& name, std::uint32_t value)> writeLimit;
    // The Parameters key's last write time (FILETIME); nothing when unreadable.
    std::function<std::optional<std::uint64_t>()> parametersWritten;
    std::function<std::uint32_t()> processId;  // 0 when not running or unknown
    std::function<std::optional<std::uint64_t>(std::uint32_t processId)> processCreated;
    // "WebClientStartedAt" (REG_QWORD FILETIME) under the drive record key.
    std::function<std::optional<std::uint64_t>()> startRecord;
    std::function<void(std::uint64_t filetime)> writeStartRecord;
    std::function<std::uint64_t()> now;  // GetSystemTimeAsFileTime
    // StartServiceW (1056 counts as success) or ControlService stop (1062 counts as success).
    std::function<bool(bool start)> control;
    std::function<void(std::uint32_t ms)> sleep;
    // IPv4 and IPv6 rows with owners; nothing when a table cannot be read.
    std::function<std::optional<std::vector<TcpRow>>()> tcpRows;
    // WTSEnumerateSessionsW: (id, active or disconnected); nothing on failure.
    std::function<std::optional<std::vector<std::pair<std::uint32_t, bool>>>()> sessions;
    // The "--drive-mount" helper's "connections" answer in a session; throws as the launcher does.
    std::function<Json(std::uint32_t session)> connections;
};

WebClientAccess platformWebClientAccess();

class WindowsWebClient : public WebClientSystem {
public:
    WindowsWebClient();
    explicit WindowsWebClient(WebClientAccess access);

    std::uint32_t serviceState() override;
    bool ensureLimits() override;
    bool restartNeeded() override;
    bool inUse() override;
    bool start() override;
    bool restart() override;
    bool waitRunning() override;

    bool waitState(std::uint32_t wanted);
    bool hasRemoteTcp();

private:
    void recordStart();

    WebClientAccess a_;
};

}  // namespace host::drive
