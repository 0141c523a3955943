// Connection requests: a machine asks a broker to register it. The host creates a request with
// a secret request code, shows the check code derived from it, and steps the request against
// the broker's requests API until it is approved (the returned credential becomes the
// registration), rejected, cancelled or expired.
//
// The request lives in one DPAPI-protected file in the private folder that two processes share:
// the settings RPC child (create, cancel, a first step) and the service's pending-connection
// watcher (every later step). Two machine-wide locks keep them apart: the state lock around
// every load-change-save, the network lock (tried without waiting) around a broker exchange.
// Every platform call goes through ConnectionAccess, so the logic runs against fakes in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "transport/broker_origin.h"
#include "transport/credential_store.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/text/json.h"
#include "servicecontrol/connection_lock.h"

namespace host {

inline constexpr std::uint64_t kConnectionRequestLifetimeMs = 600000;
inline constexpr std::size_t kConnectionRequestFileMaxBytes = 16384;
inline constexpr char16_t kConnectionRequestDescription[] = u"Zorvane connection request";
inline constexpr char kConnectionRequestFileName[] = "connection-request.dpapi";
inline constexpr std::uint32_t kStateLockTimeoutMs = 5000;

// The user-facing refusals (shown by the settings window as they stand).
inline constexpr char kAdministratorRequired[] = "Administrator approval is required to change machine settings";
inline constexpr char kCancelPreviousRequest[] = "이전 연결 요청을 취소하고 서버의 취소 확인을 기다려주세요.";
inline constexpr char kAlreadyRegistered[] = "이미 등록이 완료됐습니다. 연결을 바꾸려면 새 서버에 연결을 요청하세요.";

struct ConnectionRequest {
    std::u16string origin;
    std::u16string httpConsentOrigin;
    std::string requestKey;  // the request code: a secret, wiped once the request is finished
    std::string requestId;
    std::string hostname;
    std::string machineUuid;
    std::string version;
    std::string status = "pending";
    std::string expiresAt;
    std::string error;
    std::string baseHostId;
    std::uint64_t createdAt = 0;
    std::uint64_t expires = 0;
    std::uint64_t nextAttempt = 0;
    std::uint32_t failures = 0;
    bool committed = false;
    bool cancelAcknowledged = false;
    Credentials approvedCredentials;  // token: a secret

    ConnectionRequest() = default;
    ConnectionRequest(const ConnectionRequest&) = default;
    ConnectionRequest& operator=(const ConnectionRequest&) = default;
    // Every dropped copy has its secrets zeroed.
    ~ConnectionRequest();

    bool needsWork() const;
    // Applies a status response of the requests API (see connection_request.cpp); throws
    // "Invalid request state", "Invalid connection expiry", "Invalid request timing", "Invalid
    // request identity", "Unexpected request identity", "Credentials outside approval status",
    // "Invalid approved credentials". An expiry more than a day ahead is taken as a day.
    // The broker's expiry is read against `brokerNowMs`, the broker's time as the host can tell
    // it: what is left of it, at most a day, runs from `hostNowMs` on the host's clock.
    void applyStatus(const Json& response, bool creation, std::uint64_t hostNowMs, std::uint64_t brokerNowMs);
    // The same where one reading stands for both clocks: the host's clock taken as the broker's.
    void applyStatus(const Json& response, bool creation, std::uint64_t hostNowAsBrokerNowMs);
    // The failure back-off: 3000, 6000, 12000, then 24000 ms.
    void noteFailure(std::uint64_t nowMs, std::string_view name);
    // Zeroes and empties the request code.
    void wipeKey();
};

inline constexpr char16_t kConnectionStateLockName[] = u"Global\\ZorvaneHost.Connection.State";
inline constexpr char16_t kConnectionNetworkLockName[] = u"Global\\ZorvaneHost.Connection.Network";
inline constexpr char16_t kConnectionRequestHeaders[] =
    u"Content-Type: application/json\r\nX-Zorvane-Host-Request-Code: v1\r\n";


// This process's reading of the stored request's stamps, kept on the tick count. Each look reads
// the wall clock against the tick once; when that reading moves by more than drift explains (a
// step of the clock), the stamps this process last read or wrote keep their place on the tick
// and are stored again re-dated, so that the request neither stalls until the clock is back nor
// expires early, in every process that reads the file. A stamp another process wrote is taken
// as it stands. The broker's clock, which did not step, is the wall clock as it stood at this
// process's first look at the request, carried on the tick. Shared by the copies of one access;
// its own mutex guards it.
struct ConnectionClockReckoning {
    // The stored request's stamps as this process last read or wrote them, on the tick; none for
    // a 0 stamp.
    struct SeenStamps {
        std::optional<std::int64_t> createdTickMs;
        std::optional<std::int64_t> expiresTickMs;
        std::optional<std::int64_t> nextAttemptTickMs;
        bool expiryAhead = false;  // the expiry lay ahead then: only such an expiry ends a request here
    };

    std::mutex mutex;
    bool looked = false;                 // this process has looked before
    std::int64_t wallMinusTickMs = 0;    // at the last look
    std::uint64_t lastLookTickMs = 0;
    std::int64_t brokerMinusTickMs = 0;  // the broker's clock
    SeenStamps seen;
};

struct ConnectionAccess {
    std::function<ConnectionGuardPtr(std::uint32_t timeoutMs)> acquireStateLock;
    std::function<ConnectionGuardPtr(std::uint32_t timeoutMs)> acquireNetworkLock;
    std::function<std::optional<ConnectionRequest>()> loadRequest;
    std::function<void(const ConnectionRequest&)> saveRequest;
    std::function<Json(const BrokerEndpoint&, std::u16string_view path, std::string_view body)> postRequest;
    std::function<void(const Credentials&, const std::string& baseHostId)> saveApproval;
    std::function<std::string()> currentHostId;
    std::function<std::string()> machineUuid;
    std::function<std::uint64_t()> nowMs;
    // Milliseconds since the machine started (GetTickCount64), and this process's reckoning;
    // without either, the stored stamps are taken as they stand.
    std::function<std::uint64_t()> tickMs;
    std::shared_ptr<ConnectionClockReckoning> reckoning;
};

ConnectionAccess nativeConnectionAccess();

// The held state lock; throws "Connection settings are busy" after 5000 ms.
ConnectionGuardPtr lockConnectionSettings(const ConnectionAccess& access);

// <host data directory>\private\connection-request.dpapi
std::filesystem::path connectionRequestPath();

// The stored plaintext: one compact JSON object with the members in the file's fixed order.
std::string connectionRequestStateJson(const ConnectionRequest& request);
// The status shown by the settings window; {"status":"none"} without a request.
std::string connectionStatusJson(const std::optional<ConnectionRequest>& request);
// connectionStatusJson of the stored request; {"status":"unavailable","error":"storage_unavailable"}
// when it cannot be read.
std::string connectionStatusText();
std::string connectionStatusText(const ConnectionAccess& access);

// A JSON number that is whole and 0..2^53-1; throws "Invalid private request timing".
std::uint64_t readRequestTiming(const Json& parsed, std::string_view member);

// The request from its stored plaintext (already unprotected). Throws the origin errors and
// "Invalid private request timing" / "Invalid private connection request".
ConnectionRequest parseConnectionRequestState(std::string_view plaintext);

// The stored request's size or content failed the reader's checks. The only load failure a new
// request may replace: a failed decryption or a file-system error may hide an approval whose
// credentials live only in that file.
class DamagedConnectionRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the stored request lives and how it is protected.
struct ConnectionRequestStore {
    CredentialFileAccess files;  // writeNew, moveReplace, remove, tempSuffix, ensureHostDataDirectories
    DpapiAccess dpapi;
    std::function<std::filesystem::path()> path;
    // Owned by SYSTEM or Administrators, nothing granted to anyone else, no link.
    std::function<bool(const std::filesystem::path&)> isPrivate;
};
ConnectionRequestStore platformConnectionRequestStore();

// No value without a file. Throws the file system's error, "Unsafe connection request
// permissions", WindowsOperationError "Read private connection request", and as
// DamagedConnectionRequest "Invalid protected connection request" and the parse errors.
std::optional<ConnectionRequest> loadConnectionRequest(const ConnectionRequestStore& store);
std::optional<ConnectionRequest> loadConnectionRequest();
// Atomic replace. Throws WindowsOperationError "Protect connection request" / "Create private
// connection request" / "Commit private connection request", "Cannot save private connection
// request".
void saveConnectionRequest(const ConnectionRequest& request, const ConnectionRequestStore& store);
void saveConnectionRequest(const ConnectionRequest& request);

// The approval's credential as the registration: stored only when the registration is still the
// one the request was made on. Throws "Registration changed during approval", the store's and
// the settings writer's errors ("Registration rollback failed" when undoing fails).
void saveApprovedRegistration(const Credentials& credentials, const std::string& baseHostId);

// Stores a new pending request, or keeps the active one for the same broker and machine.
void createConnectionRequest(const ConnectionAccess& access, std::u16string_view origin, std::string_view hostname,
                             std::string_view machineUuid, std::string_view version, std::string_view requestCode,
                             std::u16string_view consentOrigin);
// Marks the stored request cancelled (the broker learns it in a later step).
void cancelConnectionRequest(const ConnectionAccess& access);
// One step: at most one broker exchange. True when this step stored an approval as the
// registration.
bool connectionRequestStep(const ConnectionAccess& access);
// The settings window's "requestConnection": administrator only; probes the broker, creates the
// request and runs the first step.
bool requestConnection(std::u16string_view origin, std::u16string_view consentOrigin);

}  // namespace host
