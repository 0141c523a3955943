#include "broker/requests/connection_request.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "transport/broker_http.h"
#include "broker/requests/connection_request_codes.h"
#include "broker/requests/connection_request_text.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;
constexpr std::uint64_t kAttemptClaimMs = 3000;
constexpr std::uint64_t kMaxExpiryAheadMs = 86400000;
// The longest wait the host ever sets (the broker's largest retryAfterSeconds); a stored wait
// beyond it is a clock that moved back.
constexpr std::uint64_t kLongestWaitMs = 60000;
// How far the wall clock may drift from the tick count, plus 1 ms per second between two looks,
// before the difference counts as a step of the clock.
constexpr std::uint64_t kClockStepSlackMs = 2000;

bool isKnownStatus(std::string_view s) {
    return s == "pending" || s == "approved" || s == "rejected" || s == "expired" || s == "cancelled";
}

bool isFailureName(std::string_view s) {
    if (s.size() > 48) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool isDesktopId(std::string_view s) {
    if (s.empty() || s.size() > 80) return false;
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(s[0])) return false;
    return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

void wipeText(std::string& text) {
    secureZero(text);
    text.clear();
}

// Zeroes the strings of a parsed value (the broker's answer, a loaded plaintext) when it goes.
struct WipeJson {
    Json& value;
    ~WipeJson() { wipeJsonStrings(&value); }
};

struct WipeString {
    std::string& text;
    ~WipeString() { secureZero(text); }
};

std::uint64_t shiftedStamp(std::uint64_t stamp, std::int64_t step) {
    if (step < 0) {
        const std::uint64_t back = 0 - static_cast<std::uint64_t>(step);
        return stamp > back ? stamp - back : 1;
    }
    const auto ahead = static_cast<std::uint64_t>(step);
    return ahead < kMaxSafeInteger - stamp ? stamp + ahead : kMaxSafeInteger;
}

void noteReckoning(ConnectionClockReckoning& k, std::uint64_t wall, std::uint64_t tick, const ConnectionRequest& r) {
    if (!k.known || k.createdAt != r.createdAt) k.stepped = 0;  // another request
    k.known = true;
    k.offset = static_cast<std::int64_t>(wall) - static_cast<std::int64_t>(tick);
    k.tick = tick;
    k.createdAt = r.createdAt;
    k.expires = r.expires;
    k.nextAttempt = r.nextAttempt;
}

// Saves the request and notes its stamps as this process's last look.
void store(const ConnectionAccess& access, const ConnectionRequest& request) {
    access.saveRequest(request);
    if (!access.reckoning || !access.tickMs) return;
    const std::uint64_t wall = access.nowMs();
    const std::uint64_t tick = access.tickMs();
    std::lock_guard<std::mutex> lock(access.reckoning->mutex);
    noteReckoning(*access.reckoning, wall, tick, request);
}

// A loaded request's stamps read against a wall clock that may have stepped: the stamps this
// process saw last are re-dated by a step since; what no look can re-date (a process that saw
// nothing before, a stamp another process wrote) is bounded instead: a wait longer than any the
// host sets is due now, and an expiry later than the longest lifetime comes in to that lifetime.
// True when the request changed (the caller stores it); `stepped` gets the steps summed since
// this process first saw the request.
bool reckonStamps(const ConnectionAccess& access, ConnectionRequest& r, std::uint64_t now,
                  std::int64_t* stepped = nullptr) {
    bool changed = false;
    if (stepped) *stepped = 0;
    if (access.reckoning && access.tickMs) {
        const std::uint64_t tick = access.tickMs();
        ConnectionClockReckoning& k = *access.reckoning;
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.known) {
            const std::int64_t step = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(tick) - k.offset;
            const std::uint64_t size = step < 0 ? 0 - static_cast<std::uint64_t>(step) : static_cast<std::uint64_t>(step);
            const std::uint64_t passed = tick > k.tick ? tick - k.tick : 0;
            if (size > kClockStepSlackMs + passed / 1000) {
                auto redate = [&](std::uint64_t& stamp, std::uint64_t seen) {
                    if (stamp == 0 || stamp != seen) return;
                    stamp = shiftedStamp(stamp, step);
                    changed = true;
                };
                const bool same = r.createdAt == k.createdAt;
                redate(r.createdAt, k.createdAt);
                redate(r.expires, k.expires);
                redate(r.nextAttempt, k.nextAttempt);
                if (same) {
                    k.stepped += step;
                    k.createdAt = r.createdAt;
                }
            }
        }
        noteReckoning(k, now, tick, r);
        if (stepped) *stepped = k.stepped;
    }
    if (r.nextAttempt > now + kLongestWaitMs) {
        r.nextAttempt = now;
        changed = true;
    }
    // Without a broker's expiry the request's own lifetime bounds it; a broker's is at most a day.
    const std::uint64_t longest = r.expiresAt.empty() ? kConnectionRequestLifetimeMs : kMaxExpiryAheadMs;
    if (r.expires > now + longest) {
        r.expires = now + longest;
        changed = true;
    }
    return changed;
}

// The ending shared by the local expiry and a request the broker no longer knows.
void markFinishedByExpiry(ConnectionRequest& request) {
    if (request.status != "cancelled") request.status = "expired";
    request.cancelAcknowledged = true;
    request.wipeKey();
}

// The commit of an approval, with the state lock held: true when it stored the registration.
bool commitApproval(const ConnectionAccess& access, ConnectionRequest& request) {
    try {
        access.saveApproval(request.approvedCredentials, request.baseHostId);
    } catch (const std::exception&) {
        request.noteFailure(access.nowMs(), "registration_save_failed");
        store(access, request);
        return false;
    }
    request.committed = true;
    request.error.clear();
    request.wipeKey();
    wipeText(request.approvedCredentials.token);
    store(access, request);
    return true;
}

}  // namespace

ConnectionRequest::~ConnectionRequest() {
    secureZero(requestKey);
    wipeCredentials(approvedCredentials);
}

bool ConnectionRequest::needsWork() const {
    return status == "pending" || (status == "approved" && !committed) ||
           (status == "cancelled" && !cancelAcknowledged);
}

void ConnectionRequest::wipeKey() { wipeText(requestKey); }

void ConnectionRequest::noteFailure(std::uint64_t nowMs, std::string_view name) {
    error = std::string(name);
    const std::uint32_t n = failures;
    nextAttempt = nowMs + std::min<std::uint64_t>(3000ULL << std::min<std::uint32_t>(n, 3), 30000);
    failures = n + 1;
}

void ConnectionRequest::applyStatus(const Json& response, bool creation, std::uint64_t nowMs) {
    // Everything is checked before anything changes, so a refused answer leaves the record as
    // it was for the failure back-off.
    const std::string answer = jsonString(&jsonMember(&response, "status"));
    if (answer != "pending" && answer != "approved" && answer != "rejected" && answer != "expired") {
        throw std::runtime_error("Invalid request state");
    }
    const std::string expiryText = jsonString(&jsonMember(&response, "expiresAt"));
    const std::uint64_t expiry = parseRequestExpiry(expiryText);
    const Json& retry = jsonMember(&response, "retryAfterSeconds");
    if (!retry.isNumber() || !isWholeNumberInRange(std::get<double>(retry), 3, 60) ||
        expiry > nowMs + kMaxExpiryAheadMs) {
        throw std::runtime_error("Invalid request timing");
    }
    const std::string id = jsonString(&jsonMember(&response, "requestId"));
    if (creation) {
        if (!isUuidString(id)) throw std::runtime_error("Invalid request identity");
    } else if (!id.empty() && id != requestId) {
        throw std::runtime_error("Unexpected request identity");
    }
    const bool cancelled = status == "cancelled";
    const bool withCredentials = jsonHasMember(response, "credentials");
    Credentials approved;
    if (!cancelled) {
        if (withCredentials && (answer != "approved" || creation)) {
            throw std::runtime_error("Credentials outside approval status");
        }
        if (answer == "approved" && !creation) {
            const Json& c = jsonMember(&response, "credentials");
            const Json& hostId = jsonMember(&c, "hostId");
            const Json& token = jsonMember(&c, "hostToken");
            const Json& desktop = jsonMember(&c, "desktopId");
            if (!c.isObject() || !hostId.isString() || !token.isString() || !desktop.isString() ||
                !isUuidString(std::get<std::string>(hostId)) || !isHostTokenText(std::get<std::string>(token)) ||
                !isDesktopId(std::get<std::string>(desktop))) {
                throw std::runtime_error("Invalid approved credentials");
            }
            approved.origin = origin;
            approved.httpConsentOrigin = httpConsentOrigin;
            approved.hostId = std::get<std::string>(hostId);
            approved.token = std::get<std::string>(token);
            approved.desktopId = std::get<std::string>(desktop);
        }
    }

    if (creation) requestId = id;
    expiresAt = expiryText;
    expires = expiry;
    nextAttempt = nowMs + 1000ULL * static_cast<std::uint64_t>(std::get<double>(retry));
    failures = 0;
    error.clear();
    if (cancelled) {
        if (answer == "rejected" || answer == "expired") {
            cancelAcknowledged = true;
            wipeKey();
        } else if (answer == "approved") {
            status = "pending";
            error = "already_approved";
        }
        return;
    }
    status = answer;
    if (answer == "approved" && !creation) {
        wipeCredentials(approvedCredentials);
        approvedCredentials = approved;
        wipeCredentials(approved);
    }
    if (answer == "rejected" || answer == "expired") wipeKey();
}

ConnectionGuardPtr lockConnectionSettings(const ConnectionAccess& access) {
    ConnectionGuardPtr guard = access.acquireStateLock(kStateLockTimeoutMs);
    if (!guard) throw std::runtime_error("Connection settings are busy");
    return guard;
}

std::string connectionRequestStateJson(const ConnectionRequest& r) {
    std::string out;
    appendConnectionRequestState(out, r);
    return out;
}

std::string connectionStatusJson(const std::optional<ConnectionRequest>& request) {
    if (!request) return "{\"status\":\"none\"}";
    const ConnectionRequest& r = *request;
    const bool awaitingCommit = r.status == "approved" && !r.committed;
    std::string out = "{\"status\":" + jsonQuote(awaitingCommit ? "pending" : r.status);
    out += ",\"origin\":" + jsonQuote(toUtf8(r.origin));
    out += ",\"expiresAt\":" + jsonQuote(r.expiresAt);
    out += ",\"requestId\":" + jsonQuote(r.requestId);
    const bool cancelPending = r.status == "cancelled" && !r.cancelAcknowledged;
    out += ",\"error\":" + jsonQuote(cancelPending ? "cancel_pending" : r.error);
    out += std::string(",\"cancelAcknowledged\":") + (r.cancelAcknowledged ? "true" : "false");
    if ((r.status == "pending" || awaitingCommit) && isHostTokenText(r.requestKey)) {
        out += ",\"verificationCode\":" + jsonQuote(requestCheckCode(r.requestKey));
    }
    out += '}';
    return out;
}

std::string connectionStatusText(const ConnectionAccess& access) {
    try {
        ConnectionGuardPtr guard = lockConnectionSettings(access);
        return connectionStatusJson(access.loadRequest());
    } catch (const std::exception&) {
        return "{\"status\":\"unavailable\",\"error\":\"storage_unavailable\"}";
    }
}


std::uint64_t readRequestTiming(const Json& parsed, std::string_view member) {
    const Json& value = jsonMember(&parsed, member);
    if (!value.isNumber() || !isWholeNumberInRange(std::get<double>(value), 0, static_cast<double>(kMaxSafeInteger))) {
        throw std::runtime_error("Invalid private request timing");
    }
    return static_cast<std::uint64_t>(std::get<double>(value));
}

ConnectionRequest parseConnectionRequestState(std::string_view plaintext) {
    Json parsed = parseControlJson(plaintext);
    WipeJson wipe{parsed};
    auto text = [&](const char* key) { return jsonString(&jsonMember(&parsed, key)); };
    BrokerEndpoint endpoint(toWide(text("origin")), toWide(text("httpConsentOrigin")));
    ConnectionRequest r;
    r.origin = endpoint.originW;
    r.httpConsentOrigin = endpoint.consentOriginW;
    r.requestKey = text("requestKey");
    r.requestId = text("requestId");
    r.hostname = text("hostname");
    r.machineUuid = text("machineUuid");
    r.version = text("version");
    r.status = text("status");
    r.expiresAt = text("expiresAt");
    r.error = text("error");
    r.baseHostId = text("baseHostId");
    r.createdAt = readRequestTiming(parsed, "createdAt");
    r.expires = readRequestTiming(parsed, "expires");
    r.nextAttempt = readRequestTiming(parsed, "nextAttempt");
    r.failures = static_cast<std::uint32_t>(std::min<std::uint64_t>(readRequestTiming(parsed, "failures"), 16));
    r.committed = jsonMember(&parsed, "committed") == Json(true);
    r.cancelAcknowledged = jsonMember(&parsed, "cancelAcknowledged") == Json(true);
    r.approvedCredentials.origin = r.origin;
    r.approvedCredentials.httpConsentOrigin = r.httpConsentOrigin;
    r.approvedCredentials.hostId = text("approvedHostId");
    r.approvedCredentials.token = text("approvedToken");
    r.approvedCredentials.desktopId = text("approvedDesktopId");

    const bool valid = (!r.needsWork() || isHostTokenText(r.requestKey)) &&
                       (r.requestId.empty() || isUuidString(r.requestId)) && isUuidString(r.machineUuid) &&
                       !r.hostname.empty() && r.hostname.size() <= 255 && !r.version.empty() && r.version.size() <= 40 &&
                       isKnownStatus(r.status) && isFailureName(r.error);
    if (!valid) throw std::runtime_error("Invalid private connection request");
    return r;
}

void createConnectionRequest(const ConnectionAccess& access, std::u16string_view origin, std::string_view hostname,
                             std::string_view machineUuid, std::string_view version, std::string_view requestCode,
                             std::u16string_view consentOrigin) {
    const BrokerEndpoint endpoint(origin, consentOrigin);
    if (!isHostTokenText(requestCode) || hostname.empty() || hostname.size() > 255 || !isUuidString(machineUuid) ||
        version.empty() || version.size() > 40) {
        throw std::runtime_error("Invalid connection request identity");
    }
    ConnectionGuardPtr state = lockConnectionSettings(access);
    // A damaged stored request holds nothing that could be stepped; the new request replaces it
    // (otherwise no request could ever be made again). Any other failure fails the creation.
    std::optional<ConnectionRequest> stored;
    try {
        stored = access.loadRequest();
    } catch (const DamagedConnectionRequest&) {
        stored.reset();
    }
    const std::uint64_t now = access.nowMs();
    if (stored && reckonStamps(access, *stored, now)) store(access, *stored);
    if (stored && stored->needsWork() && now < stored->expires) {
        if (stored->status == "cancelled" || stored->origin != endpoint.originW || stored->machineUuid != machineUuid) {
            throw std::runtime_error(kCancelPreviousRequest);
        }
        return;  // the active request and its check code stay
    }
    ConnectionRequest fresh;
    fresh.origin = endpoint.originW;
    fresh.httpConsentOrigin = endpoint.consentOriginW;
    fresh.requestKey = std::string(requestCode);
    fresh.hostname = std::string(hostname);
    fresh.machineUuid = std::string(machineUuid);
    fresh.version = std::string(version);
    fresh.status = "pending";
    fresh.createdAt = now;
    fresh.expires = now + kConnectionRequestLifetimeMs;
    fresh.baseHostId = access.currentHostId();
    store(access, fresh);
}

void cancelConnectionRequest(const ConnectionAccess& access) {
    ConnectionGuardPtr state = lockConnectionSettings(access);
    std::optional<ConnectionRequest> stored = access.loadRequest();
    if (!stored) return;
    if (stored->committed) throw std::runtime_error(kAlreadyRegistered);
    if (stored->status == "rejected" || stored->status == "expired") stored->cancelAcknowledged = true;
    stored->status = "cancelled";
    stored->nextAttempt = 0;
    stored->error.clear();
    store(access, *stored);
}

bool connectionRequestStep(const ConnectionAccess& access) {
    ConnectionGuardPtr network = access.acquireNetworkLock(0);
    if (!network) return false;  // another process is exchanging

    ConnectionGuardPtr state = lockConnectionSettings(access);
    std::optional<ConnectionRequest> stored = access.loadRequest();
    if (!stored || !stored->needsWork()) return false;
    ConnectionRequest& request = *stored;
    std::uint64_t now = access.nowMs();
    if (reckonStamps(access, request, now)) store(access, request);
    if (access.machineUuid && access.machineUuid() != request.machineUuid) {
        request.status = "rejected";
        request.error = "machine_identity_changed";
        request.wipeKey();
        store(access, request);
        return false;
    }
    if (request.nextAttempt > now) return false;
    if (request.status == "approved" && !request.committed && isHostTokenText(request.approvedCredentials.token)) {
        return commitApproval(access, request);
    }
    if (request.expires <= now) {
        markFinishedByExpiry(request);
        store(access, request);
        return false;
    }
    request.nextAttempt = now + kAttemptClaimMs;
    store(access, request);
    state.reset();  // the exchange runs with the network lock only

    const bool creation = request.requestId.empty();
    const std::u16string path = creation                        ? u"/api/v1/hosts/requests"
                                : request.status == "cancelled" ? u"/api/v1/hosts/requests/cancel"
                                                                : u"/api/v1/hosts/requests/status";
    std::string body;
    WipeString wipeBody{body};
    appendConnectionRequestBody(body, request, creation);

    Json answer;
    WipeJson wipeAnswer{answer};
    std::string failure;
    bool alreadyApproved = false;
    bool notFound = false;
    try {
        const BrokerEndpoint endpoint(request.origin, request.httpConsentOrigin);
        answer = access.postRequest(endpoint, path, body);
    } catch (const BrokerHttpError& e) {
        failure = "network_unavailable";
        alreadyApproved = request.status == "cancelled" && !creation && e.status == 409 &&
                          e.code == "host_request_already_approved";
        notFound = e.status == 404;
    } catch (const std::exception&) {
        failure = "network_unavailable";
    }
    secureZero(body);

    state = lockConnectionSettings(access);
    std::optional<ConnectionRequest> current = access.loadRequest();
    if (!current || current->requestKey.empty() || current->origin != request.origin ||
        current->httpConsentOrigin != request.httpConsentOrigin || current->requestKey != request.requestKey ||
        current->status != request.status) {
        return false;  // replaced or cancelled meanwhile: the answer is not this request's
    }
    ConnectionRequest& latest = *current;
    now = access.nowMs();
    // Every ending below stores the request, re-dated stamps with it.
    std::int64_t stepped = 0;
    reckonStamps(access, latest, now, &stepped);
    if (alreadyApproved) {
        latest.status = "pending";
        latest.error = "already_approved";
        latest.nextAttempt = now + kAttemptClaimMs;
        store(access, latest);
    } else if (notFound) {
        markFinishedByExpiry(latest);
        latest.error = "request_expired";
        store(access, latest);
    } else if (!failure.empty()) {
        latest.noteFailure(now, failure);
        store(access, latest);
    } else {
        bool applied = false;
        try {
            // The answer is read on the clock as it stood before the steps, as the broker's is.
            latest.applyStatus(answer, creation, shiftedStamp(now, -stepped));
            latest.expires = shiftedStamp(latest.expires, stepped);
            latest.nextAttempt = shiftedStamp(latest.nextAttempt, stepped);
            applied = true;
        } catch (const std::exception&) {
            latest.noteFailure(now, "invalid_response");
        }
        store(access, latest);
        if (applied && latest.status == "approved" && isHostTokenText(latest.approvedCredentials.token)) {
            return commitApproval(access, latest);
        }
    }
    return false;
}

}  // namespace host
