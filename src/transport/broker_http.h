// HTTP access to the broker: the session every broker request uses, the health probe with its
// transport-profile decision, the version probe and the JSON POST of enrolment and connection
// requests. Failures are exceptions whose text is a reason code or a step name; nothing here
// writes to the event log, caches anything or retries.
//
// The platform seam mirrors WinHTTP (session, connection, request handles; send, receive,
// status, body reads), so all policy (bounds, redirects, reason mapping, parsing) is portable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "transport/broker_origin.h"
#include "foundation/text/json.h"

namespace host {

// WinHTTP error numbers the broker code branches on. The Linux client reports the same numbers.
inline constexpr std::uint32_t kHttpErrorNotEnoughMemory = 8;  // also a thread the system would not start
inline constexpr std::uint32_t kHttpErrorTimeout = 12002;
inline constexpr std::uint32_t kHttpErrorNameNotResolved = 12007;
inline constexpr std::uint32_t kHttpErrorConnectionError = 12030;
inline constexpr std::uint32_t kHttpErrorCannotConnect = 12029;
inline constexpr std::uint32_t kHttpErrorInvalidServerResponse = 12152;
inline constexpr std::uint32_t kHttpErrorSecureFailure = 12175;

// An open handle (session, connection or request); closing happens when the last copy goes.
using HttpHandle = std::shared_ptr<void>;

struct HttpSessionOptions {
    std::u16string userAgent;
    int resolveTimeoutMs = 0;
    int connectTimeoutMs = 0;
    int sendTimeoutMs = 0;
    int receiveTimeoutMs = 0;
};

// Each function returns 0 or sets `error` to 0 on success, else the WinHTTP/Win32 error code.
// Certificates are always verified against the system trust store; nothing relaxes that.
struct BrokerHttpAccess {
    // WinHttpOpen (automatic proxy, synchronous) plus WinHttpSetTimeouts.
    std::function<HttpHandle(const HttpSessionOptions& options, std::uint32_t& error)> openSession;
    // WinHttpConnect: no network activity yet.
    std::function<HttpHandle(const HttpHandle& session, std::u16string_view server, std::uint16_t port,
                             std::uint32_t& error)>
        connect;
    // WinHttpOpenRequest; `secure` selects TLS.
    std::function<HttpHandle(const HttpHandle& connection, std::u16string_view verb,
                             std::u16string_view path, bool secure, std::uint32_t& error)>
        openRequest;
    // WINHTTP_OPTION_REDIRECT_POLICY = never.
    std::function<std::uint32_t(const HttpHandle& request)> disableRedirects;
    // WinHttpSendRequest: CRLF-terminated header lines and the whole body.
    std::function<std::uint32_t(const HttpHandle& request, std::u16string_view headers, std::string_view body)>
        send;
    std::function<std::uint32_t(const HttpHandle& request)> receiveResponse;
    std::function<std::uint32_t(const HttpHandle& request, std::uint32_t& status)> queryStatus;
    // The response's Content-Length; -1 when it has none. May be left empty by a table that
    // never needs it.
    std::function<std::uint32_t(const HttpHandle& request, std::int64_t& length)> queryContentLength;
    std::function<std::uint32_t(const HttpHandle& request, std::uint32_t& available)> queryDataAvailable;
    // Reads up to `size` bytes; 0 bytes read means the body has ended.
    std::function<std::uint32_t(const HttpHandle& request, char* buffer, std::uint32_t size, std::uint32_t& read)>
        readData;
};

BrokerHttpAccess windowsBrokerHttpAccess();
BrokerHttpAccess linuxBrokerHttpAccess();
BrokerHttpAccess platformBrokerHttpAccess();
// The platform table of this build, made once per process.
const BrokerHttpAccess& defaultBrokerHttpAccess();

inline constexpr std::size_t kBrokerHealthMaxBytes = 8192;
inline constexpr std::size_t kBrokerHealthReadPiece = 2048;
inline constexpr std::size_t kBrokerPostMaxBytes = 65536;
inline constexpr std::size_t kBrokerErrorCodeMaxBytes = 80;

// A broker that refused a request (non-2xx). Message: "Enrollment HTTP <status>[: <code>]".
struct BrokerHttpError : std::runtime_error {
    BrokerHttpError(std::int32_t status, std::string code);
    std::int32_t status;
    std::string code;  // sanitised to [a-z0-9_]{1,80} or empty
};

// The transport profile of a health document, as read by the health document check.
struct BrokerTransportProfile {
    bool valid = false;
    std::string protocol;
    std::string publicOrigin;
    std::string scheme;
    bool allowInsecureHttp = false;
    bool directTls = false;
};

// A new session with the broker user agent and time-outs; throws WindowsOperationError
// "Create HTTPS session".
HttpHandle openBrokerHttpSession(const BrokerHttpAccess& access);

std::string brokerNetworkReason(std::uint32_t error);
// The policy reason of a refused request's error body, or empty.
std::string brokerPolicyReason(const Json& body);

// Empty when the endpoint may be used as the profile describes it; https is always accepted.
std::string brokerTransportProfileReason(const BrokerEndpoint& endpoint, const BrokerTransportProfile& profile,
                                         bool hasTransport, bool serverAccessV1, bool bootstrapOnly);

// GET /healthz without redirects, at most 8192 bytes; a 200 body must pass the health document
// check. Throws the reason codes of the network, policy and profile rules.
Json fetchBrokerHealth(const BrokerEndpoint& endpoint, const BrokerHttpAccess& access);
Json fetchBrokerHealth(const BrokerEndpoint& endpoint);

// As BrokerEndpoint, plus the health probe for http.
BrokerEndpoint checkedBrokerEndpoint(std::u16string_view origin, std::u16string_view consentOrigin,
                                     const BrokerHttpAccess& access);
BrokerEndpoint checkedBrokerEndpoint(std::u16string_view origin, std::u16string_view consentOrigin);

// The broker's "version" (empty when absent). Plain HTTP needs an administrator.
std::string probeBrokerVersion(std::u16string_view origin, std::u16string_view consentOrigin,
                               const BrokerHttpAccess& access, const std::function<bool()>& isAdministrator);
std::string probeBrokerVersion(std::u16string_view origin, std::u16string_view consentOrigin);

// POST of a JSON body; 2xx gives the parsed document, any other status a BrokerHttpError.
// Bodies over 65536 bytes throw "Enrollment response exceeds bounds".
Json postBrokerJson(const BrokerEndpoint& endpoint, std::u16string_view path, std::string_view body,
                    std::u16string_view headers, const BrokerHttpAccess& access);
Json postBrokerJson(const BrokerEndpoint& endpoint, std::u16string_view path, std::string_view body,
                    std::u16string_view headers);

}  // namespace host
