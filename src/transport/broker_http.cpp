#include "transport/broker_http.h"

#include <algorithm>
#include <vector>

#include "transport/broker_health_reply.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/crypto/secret_text.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/product_version.h"

namespace host {
namespace {


std::string brokerErrorMessage(std::int32_t status, const std::string& code) {
    std::string text = "Enrollment HTTP " + std::to_string(static_cast<std::uint32_t>(status));
    if (!code.empty()) text += ": " + code;
    return text;
}

// Handles of one request; the request goes first when the holder ends.
struct OpenRequest {
    HttpHandle session;
    HttpHandle connection;
    HttpHandle request;
    ~OpenRequest() {
        request.reset();
        connection.reset();
        session.reset();
    }
};

void openRequest(OpenRequest& open, const BrokerEndpoint& endpoint, std::u16string_view verb,
                 std::u16string_view path, const BrokerHttpAccess& access) {
    open.session = openBrokerHttpSession(access);
    std::uint32_t error = 0;
    open.connection = access.connect(open.session, endpoint.hostW, endpoint.port, error);
    if (!open.connection || error != 0) throw WindowsOperationError("Open HTTPS handle", error);
    open.request = access.openRequest(open.connection, verb, path, endpoint.scheme == "https", error);
    if (!open.request || error != 0) throw WindowsOperationError("Open HTTPS handle", error);
}

std::string sanitizedErrorCode(std::string_view body) {
    std::string code;
    try {
        Json parsed = parseControlJson(body);
        code = jsonString(&jsonMember(&jsonMember(&parsed, "error"), "code"));
    } catch (const std::exception&) {
        return {};
    }
    if (code.size() > kBrokerErrorCodeMaxBytes) return {};
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return {};
    }
    return code;
}

}  // namespace

BrokerHttpError::BrokerHttpError(std::int32_t status_, std::string code_)
    : std::runtime_error(brokerErrorMessage(status_, code_)), status(status_), code(std::move(code_)) {}

const BrokerHttpAccess& defaultBrokerHttpAccess() {
    static const BrokerHttpAccess access = platformBrokerHttpAccess();
    return access;
}

HttpHandle openBrokerHttpSession(const BrokerHttpAccess& access) {
    HttpSessionOptions options;
    options.userAgent = kProductUserAgent;
    options.resolveTimeoutMs = 8000;
    options.connectTimeoutMs = 8000;
    options.sendTimeoutMs = 8000;
    options.receiveTimeoutMs = 15000;
    std::uint32_t error = 0;
    HttpHandle session = access.openSession(options, error);
    if (!session || error != 0) throw WindowsOperationError("Create HTTPS session", error);
    return session;
}

std::string brokerNetworkReason(std::uint32_t error) {
    switch (error) {
        case kHttpErrorTimeout: return "broker_timeout";
        case kHttpErrorNameNotResolved: return "broker_dns_failed";
        case kHttpErrorCannotConnect: return "broker_connection_failed";
        case kHttpErrorSecureFailure: return "broker_tls_failed";
        default: return "broker_network_failed";
    }
}

std::string brokerPolicyReason(const Json& body) {
    const Json& error = jsonMember(&body, "error");
    std::string code = error.isString() ? jsonString(&error) : jsonString(&jsonMember(&error, "code"));
    if (code == "http_disabled" || code == "http_not_allowed") return "broker_http_disabled";
    if (code == "origin_not_allowed" || code == "unregistered_origin") return "broker_origin_not_allowed";
    return {};
}

std::string brokerTransportProfileReason(const BrokerEndpoint& endpoint, const BrokerTransportProfile& profile,
                                         bool hasTransport, bool serverAccessV1, bool bootstrapOnly) {
    if (endpoint.scheme == "https") return {};
    if (serverAccessV1 && bootstrapOnly) return "broker_setup_only";
    if (hasTransport && profile.protocol == "broker-transport-v1") {
        if (!profile.valid) return "broker_transport_profile_mismatch";
        if (profile.publicOrigin != endpoint.origin || profile.scheme != endpoint.scheme) {
            return "broker_origin_not_allowed";
        }
        if (!profile.allowInsecureHttp) return "broker_http_disabled";
        if (profile.directTls) return "broker_transport_profile_mismatch";
        return {};
    }
    return serverAccessV1 ? "broker_transport_profile_mismatch" : "broker_http_unsupported";
}

Json fetchBrokerHealth(const BrokerEndpoint& endpoint, const BrokerHttpAccess& access) {
    OpenRequest open;
    openRequest(open, endpoint, u"GET", u"/healthz", access);
    if (std::uint32_t error = access.disableRedirects(open.request)) {
        throw WindowsOperationError("Disable broker health redirects", error);
    }
    if (std::uint32_t error = access.send(open.request, u"", "")) {
        throw std::runtime_error(brokerNetworkReason(error));
    }
    if (std::uint32_t error = access.receiveResponse(open.request)) {
        throw std::runtime_error(brokerNetworkReason(error));
    }
    std::uint32_t status = 0;
    if (std::uint32_t error = access.queryStatus(open.request, status)) {
        throw WindowsOperationError("Broker health status", error);
    }
    std::string body;
    char piece[kBrokerHealthReadPiece];
    while (true) {
        std::uint32_t read = 0;
        if (std::uint32_t error = access.readData(open.request, piece, sizeof piece, read)) {
            throw std::runtime_error(brokerNetworkReason(error));
        }
        if (read == 0) break;
        if (read > sizeof piece || body.size() + read > kBrokerHealthMaxBytes) {
            throw std::runtime_error("broker_health_too_large");
        }
        body.append(piece, read);
    }
    if (status == 200) {
        Json document = parseControlJson(body);
        checkBrokerHealthReply(endpoint, document);
        return document;
    }
    std::string reason;
    try {
        reason = brokerPolicyReason(parseControlJson(body));
    } catch (const std::exception&) {
        reason.clear();
    }
    throw std::runtime_error(reason.empty() ? "broker_health_failed" : reason);
}

Json fetchBrokerHealth(const BrokerEndpoint& endpoint) {
    return fetchBrokerHealth(endpoint, defaultBrokerHttpAccess());
}

BrokerEndpoint checkedBrokerEndpoint(std::u16string_view origin, std::u16string_view consentOrigin,
                                     const BrokerHttpAccess& access) {
    BrokerEndpoint endpoint(origin, consentOrigin);
    if (endpoint.scheme != "https") fetchBrokerHealth(endpoint, access);
    return endpoint;
}

BrokerEndpoint checkedBrokerEndpoint(std::u16string_view origin, std::u16string_view consentOrigin) {
    return checkedBrokerEndpoint(origin, consentOrigin, defaultBrokerHttpAccess());
}

std::string probeBrokerVersion(std::u16string_view origin, std::u16string_view consentOrigin,
                               const BrokerHttpAccess& access, const std::function<bool()>& isAdministrator) {
    BrokerEndpoint endpoint(origin, consentOrigin);
    if (endpoint.scheme != "https" && !(isAdministrator && isAdministrator())) {
        throw std::runtime_error("Administrator approval is required to change machine settings");
    }
    Json document = fetchBrokerHealth(endpoint, access);
    return jsonString(&jsonMember(&document, "version"));
}

std::string probeBrokerVersion(std::u16string_view origin, std::u16string_view consentOrigin) {
    return probeBrokerVersion(origin, consentOrigin, defaultBrokerHttpAccess(),
                              [] { return isProcessAdministrator(); });
}

Json postBrokerJson(const BrokerEndpoint& endpoint, std::u16string_view path, std::string_view body,
                    std::u16string_view headers, const BrokerHttpAccess& access) {
    if (endpoint.scheme != "https") fetchBrokerHealth(endpoint, access);
    OpenRequest open;
    openRequest(open, endpoint, u"POST", path, access);
    if (std::uint32_t error = access.disableRedirects(open.request)) {
        throw WindowsOperationError("Disable HTTPS redirects", error);
    }
    if (std::uint32_t error = access.send(open.request, headers, body)) {
        throw WindowsOperationError("Send HTTPS enrollment", error);
    }
    if (std::uint32_t error = access.receiveResponse(open.request)) {
        throw WindowsOperationError("Receive HTTPS enrollment", error);
    }
    std::uint32_t status = 0;
    if (std::uint32_t error = access.queryStatus(open.request, status)) {
        throw WindowsOperationError("Read HTTPS status", error);
    }
    // The response may hold a host token: no block it passes through is given back unwiped.
    SecretText response;
    std::vector<char> piece;
    struct Wipe {
        std::vector<char>& bytes;
        ~Wipe() { secureZero(bytes.data(), bytes.size()); }
    } wipePiece{piece};
    while (true) {
        std::uint32_t available = 0;
        if (std::uint32_t error = access.queryDataAvailable(open.request, available)) {
            throw WindowsOperationError("Read HTTPS body size", error);
        }
        if (available == 0) break;
        if (available > kBrokerPostMaxBytes - response.size()) {
            throw std::runtime_error("Enrollment response exceeds bounds");
        }
        piece.assign(available, '\0');
        std::uint32_t read = 0;
        if (std::uint32_t error = access.readData(open.request, piece.data(), available, read)) {
            throw WindowsOperationError("Read HTTPS response", error);
        }
        if (read > available) read = available;
        response.append(std::string_view(piece.data(), read));
        secureZero(piece.data(), piece.size());
        // A read of nothing while data was announced would otherwise loop for ever.
        if (read == 0) break;
    }
    if (status >= 200 && status <= 299) return parseSecretJson(response.view());
    throw BrokerHttpError(static_cast<std::int32_t>(status), sanitizedErrorCode(response.view()));
}

Json postBrokerJson(const BrokerEndpoint& endpoint, std::u16string_view path, std::string_view body,
                    std::u16string_view headers) {
    return postBrokerJson(endpoint, path, body, headers, defaultBrokerHttpAccess());
}

}  // namespace host
