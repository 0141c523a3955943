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

// ---- The clock reading of one look (see ConnectionClockReckoning). Its rules:
//  1. A stamp's place on the tick is its wall-clock value less the wall clock's lead on the tick
//     at the look that read or wrote it (tickStamp, wallStamp).
//  2. The wall clock stepped when its lead on the tick moved by more than drift explains since
//     the last look (isClockStep).
//  3. The stored request is the one this process last saw when its creation stamp lies where
//     this process left it (ClockReading::isLastSeen); any other is another process's.
//  4. Of that request, a stamp where this process left it keeps its place on the tick through a
//     step and is re-dated (ClockReading::redateOwnStamps); one another process wrote stands.
//  5. Only an expiry this process saw lying ahead ends the request here
//     (ClockReading::sawExpiryAhead).
//  6. The broker's clock is the wall clock as it stood at this process's first look at the
//     request, carried on the tick (noteSeen).
//  7. What no look can date is bounded (boundStamps).

// Rule 1. Stamps stay in 1..2^53-1 (0 means "none").
std::uint64_t wallStamp(std::int64_t tickMs, std::int64_t wallMinusTickMs) {
    const std::int64_t wall = tickMs + wallMinusTickMs;
    if (wall < 1) return 1;
    return static_cast<std::uint64_t>(wall) < kMaxSafeInteger ? static_cast<std::uint64_t>(wall) : kMaxSafeInteger;
}

std::optional<std::int64_t> tickStamp(std::uint64_t stamp, std::int64_t wallMinusTickMs) {
    if (stamp == 0) return std::nullopt;
    return static_cast<std::int64_t>(stamp) - wallMinusTickMs;
}

// Rule 2: a move of 2 s, plus 1 ms per second since the last look.
bool isClockStep(std::int64_t moved, std::uint64_t sinceTickMs) {
    const std::uint64_t size = moved < 0 ? 0 - static_cast<std::uint64_t>(moved) : static_cast<std::uint64_t>(moved);
    return size > kClockStepSlackMs + sinceTickMs / 1000;
}

using SeenStamps = ConnectionClockReckoning::SeenStamps;

// The wall clock's lead on the tick at this process's last look and at this one, and rules 3 to
// 5 on the stamps as the last look left them.
struct ClockReading {
    bool firstLook = true;
    std::int64_t beforeMs = 0;  // the lead at the last look
    std::int64_t nowMs = 0;     // the lead now
    bool stepped = false;       // rule 2

    // True when `stamp` is where this process left it at its last look.
    bool isWhereLeft(std::uint64_t stamp, const std::optional<std::int64_t>& seenTickMs) const {
        return seenTickMs && stamp == wallStamp(*seenTickMs, beforeMs);
    }
    // Rule 3.
    bool isLastSeen(const SeenStamps& seen, const ConnectionRequest& r) const {
        return !firstLook && isWhereLeft(r.createdAt, seen.createdTickMs);
    }
    // Rule 5, of the request this process last saw, read before its stamps are re-dated.
    bool sawExpiryAhead(const SeenStamps& seen, const ConnectionRequest& r) const {
        return isWhereLeft(r.expires, seen.expiresTickMs) && seen.expiryAhead;
    }
    // Rule 4, of the request this process last saw: true when a stamp was re-dated.
    bool redateOwnStamps(const SeenStamps& seen, ConnectionRequest& r) const {
        if (!stepped) return false;
        const std::pair<std::uint64_t*, const std::optional<std::int64_t>*> stamps[] = {
            {&r.createdAt, &seen.createdTickMs},
            {&r.expires, &seen.expiresTickMs},
            {&r.nextAttempt, &seen.nextAttemptTickMs}};
        bool redated = false;
        for (const auto& [stamp, seenTickMs] : stamps) {
            if (!isWhereLeft(*stamp, *seenTickMs)) continue;
            *stamp = wallStamp(**seenTickMs, nowMs);
            redated = true;
        }
        return redated;
    }
};

// Reads the clocks' move since the last look and makes this look the last one.
ClockReading readClocks(ConnectionClockReckoning& k, std::uint64_t tick, std::int64_t wallMinusTickMs) {
    ClockReading reading;
    reading.firstLook = !k.looked;
    reading.beforeMs = k.wallMinusTickMs;
    reading.nowMs = wallMinusTickMs;
    const std::uint64_t sinceTickMs = tick > k.lastLookTickMs ? tick - k.lastLookTickMs : 0;
    reading.stepped = k.looked && isClockStep(reading.nowMs - reading.beforeMs, sinceTickMs);
    k.looked = true;
    k.wallMinusTickMs = wallMinusTickMs;
    k.lastLookTickMs = tick;
    return reading;
}

// One look at the stored request, with the state lock held: the clocks read once, and every
// stamp of the look set and compared on that reading.
struct RequestLook {
    std::uint64_t nowMs = 0;        // the host's wall clock
    std::uint64_t brokerNowMs = 0;  // the broker's, as far as this process can tell
    std::int64_t wallMinusTickMs = 0;
    bool reckoned = false;   // the access has a tick and a reckoning
    bool expirySeen = true;  // rule 5: the stored expiry may end the request here
    bool changed = false;    // the stamps moved: the caller stores the request
};

// Notes the stamps of `r` as this process's last reading of them; rule 6 for a request it did
// not see before.
void noteSeen(ConnectionClockReckoning& k, const ConnectionRequest& r, const RequestLook& look, bool seenBefore) {
    if (!seenBefore) k.brokerMinusTickMs = look.wallMinusTickMs;
    k.seen.createdTickMs = tickStamp(r.createdAt, look.wallMinusTickMs);
    k.seen.expiresTickMs = tickStamp(r.expires, look.wallMinusTickMs);
    k.seen.nextAttemptTickMs = tickStamp(r.nextAttempt, look.wallMinusTickMs);
    k.seen.expiryAhead = r.expires > look.nowMs;
}

// Rule 7: a wait longer than any the host sets is due now, and an expiry later than the longest
// lifetime (the request's own without a broker's expiry, else a day) comes in to that lifetime.
bool boundStamps(ConnectionRequest& r, std::uint64_t now) {
    bool changed = false;
    if (r.nextAttempt > now + kLongestWaitMs) {
        r.nextAttempt = now;
        changed = true;
    }
    const std::uint64_t longest = r.expiresAt.empty() ? kConnectionRequestLifetimeMs : kMaxExpiryAheadMs;
    if (r.expires > now + longest) {
        r.expires = now + longest;
        changed = true;
    }
    return changed;
}

// Reads the clocks for a look at the stored request `r` (when there is one), re-dates the stamps
// this process saw by a step of the wall clock since its last look, and bounds the rest.
RequestLook lookAt(const ConnectionAccess& access, ConnectionRequest* r) {
    RequestLook look;
    look.nowMs = access.nowMs();
    look.brokerNowMs = look.nowMs;
    if (access.reckoning && access.tickMs) {
        const std::uint64_t tick = access.tickMs();
        ConnectionClockReckoning& k = *access.reckoning;
        std::lock_guard<std::mutex> lock(k.mutex);
        look.reckoned = true;
        look.wallMinusTickMs = static_cast<std::int64_t>(look.nowMs) - static_cast<std::int64_t>(tick);
        const ClockReading reading = readClocks(k, tick, look.wallMinusTickMs);
        if (!r) return look;
        const bool seenBefore = reading.isLastSeen(k.seen, *r);
        look.expirySeen = seenBefore && reading.sawExpiryAhead(k.seen, *r);
        if (seenBefore && reading.redateOwnStamps(k.seen, *r)) look.changed = true;
        noteSeen(k, *r, look, seenBefore);
        look.brokerNowMs = wallStamp(static_cast<std::int64_t>(tick), k.brokerMinusTickMs);
    }
    if (r && boundStamps(*r, look.nowMs)) look.changed = true;
    return look;
}

// Saves the request and notes its stamps as this process's last reading.
void store(const ConnectionAccess& access, const ConnectionRequest& request, const RequestLook& look) {
    access.saveRequest(request);
    if (!look.reckoned) return;
    ConnectionClockReckoning& k = *access.reckoning;
    std::lock_guard<std::mutex> lock(k.mutex);
    // The look noted the stamps on this reading: the same request keeps its creation stamp.
    noteSeen(k, request, look, k.seen.createdTickMs == tickStamp(request.createdAt, look.wallMinusTickMs));
}

// What is left of the broker's expiry on the broker's clock, to run from now on the host's: at
// most a day. An expiry the broker's answer already stands past is the host's clock running
// ahead of the broker's: the request then has its lifetime from now, and the broker's later
// answers end it.
std::uint64_t brokerExpiryLeftMs(std::uint64_t expiry, std::uint64_t brokerNowMs) {
    if (expiry <= brokerNowMs) return kConnectionRequestLifetimeMs;
    return std::min(expiry - brokerNowMs, kMaxExpiryAheadMs);
}

// The ending shared by the local expiry and a request the broker no longer knows.
void markFinishedByExpiry(ConnectionRequest& request) {
    if (request.status != "cancelled") request.status = "expired";
    request.cancelAcknowledged = true;
    request.wipeKey();
}

// The commit of an approval, with the state lock held: true when it stored the registration.
bool commitApproval(const ConnectionAccess& access, ConnectionRequest& request, const RequestLook& look) {
    try {
        access.saveApproval(request.approvedCredentials, request.baseHostId);
    } catch (const std::exception&) {
        request.noteFailure(look.nowMs, "registration_save_failed");
        store(access, request, look);
        return false;
    }
    request.committed = true;
    request.error.clear();
    request.wipeKey();
    wipeText(request.approvedCredentials.token);
    store(access, request, look);
    return true;
}

// What the first half of a step, under the state lock, left to do.
enum class StepStart {
    done,        // nothing now: not due, or the request ended
    registered,  // a stored approval became the registration
    exchange,    // the attempt is claimed: ask the broker
};

// The first half of a step, with the state lock held: the request's clocks read, its machine
// checked, a due approval committed or a due expiry ended, else the attempt claimed for
// kAttemptClaimMs and stored.
StepStart startStep(const ConnectionAccess& access, ConnectionRequest& request) {
    const RequestLook look = lookAt(access, &request);
    const std::uint64_t now = look.nowMs;
    if (look.changed) store(access, request, look);
    if (access.machineUuid && access.machineUuid() != request.machineUuid) {
        request.status = "rejected";
        request.error = "machine_identity_changed";
        request.wipeKey();
        store(access, request, look);
        return StepStart::done;
    }
    if (request.nextAttempt > now) return StepStart::done;
    if (request.status == "approved" && !request.committed && isHostTokenText(request.approvedCredentials.token)) {
        return commitApproval(access, request, look) ? StepStart::registered : StepStart::done;
    }
    if (request.expires <= now) {
        if (look.expirySeen || request.requestId.empty()) {
            markFinishedByExpiry(request);
            store(access, request, look);
            return StepStart::done;
        }
        // An expiry this process never saw set may be a clock that stepped before its first look
        // (or while the service was stopped): the broker, which holds the request, is asked
        // first, and without its answer the request lives one lifetime more.
        request.expires = now + kConnectionRequestLifetimeMs;
    }
    request.nextAttempt = now + kAttemptClaimMs;
    store(access, request, look);
    return StepStart::exchange;
}

// One exchange with the broker's requests API, run with the network lock only: the request
// created, cancelled or asked for its status. Its answer is wiped when it goes.
struct BrokerExchange {
    bool creation = false;
    Json answer;
    std::string failure;  // empty: the broker answered
    bool alreadyApproved = false;  // a cancel came after the broker's approval
    bool notFound = false;         // the broker no longer knows the request

    BrokerExchange() = default;
    BrokerExchange(const BrokerExchange&) = delete;
    BrokerExchange& operator=(const BrokerExchange&) = delete;
    ~BrokerExchange() { wipeJsonStrings(&answer); }

    void ask(const ConnectionAccess& access, const ConnectionRequest& request) {
        creation = request.requestId.empty();
        const std::u16string path = creation                        ? u"/api/v1/hosts/requests"
                                    : request.status == "cancelled" ? u"/api/v1/hosts/requests/cancel"
                                                                    : u"/api/v1/hosts/requests/status";
        std::string body;
        WipeString wipeBody{body};
        appendConnectionRequestBody(body, request, creation);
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
    }
};

// True when the stored request is still the one `asked` was taken from: no replacement or
// cancel came meanwhile.
bool isStillTheRequestAsked(const ConnectionRequest& current, const ConnectionRequest& asked) {
    return !current.requestKey.empty() && current.origin == asked.origin &&
           current.httpConsentOrigin == asked.httpConsentOrigin && current.requestKey == asked.requestKey &&
           current.status == asked.status;
}

// The second half of a step, with the state lock held again: the exchange's outcome applied to
// the stored request, when it still is the one asked about, and stored. True when it stored an
// approval as the registration.
bool takeAnswer(const ConnectionAccess& access, const ConnectionRequest& asked, const BrokerExchange& exchange) {
    std::optional<ConnectionRequest> current = access.loadRequest();
    if (!current || !isStillTheRequestAsked(*current, asked)) return false;  // the answer is not this request's
    ConnectionRequest& latest = *current;
    // Every ending below stores the request, re-dated stamps with it.
    const RequestLook after = lookAt(access, &latest);
    if (exchange.alreadyApproved) {
        latest.status = "pending";
        latest.error = "already_approved";
        latest.nextAttempt = after.nowMs + kAttemptClaimMs;
    } else if (exchange.notFound) {
        markFinishedByExpiry(latest);
        latest.error = "request_expired";
    } else if (!exchange.failure.empty()) {
        latest.noteFailure(after.nowMs, exchange.failure);
    } else {
        try {
            latest.applyStatus(exchange.answer, exchange.creation, after.nowMs, after.brokerNowMs);
        } catch (const std::exception&) {
            latest.noteFailure(after.nowMs, "invalid_response");
            store(access, latest, after);
            return false;
        }
        if (latest.status == "approved" && isHostTokenText(latest.approvedCredentials.token)) {
            store(access, latest, after);
            return commitApproval(access, latest, after);
        }
    }
    store(access, latest, after);
    return false;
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

void ConnectionRequest::applyStatus(const Json& response, bool creation, std::uint64_t hostNowAsBrokerNowMs) {
    applyStatus(response, creation, hostNowAsBrokerNowMs, hostNowAsBrokerNowMs);
}

void ConnectionRequest::applyStatus(const Json& response, bool creation, std::uint64_t hostNowMs,
                                    std::uint64_t brokerNowMs) {
    // Everything is checked before anything changes, so a refused answer leaves the record as
    // it was for the failure back-off.
    const std::string answer = jsonString(&jsonMember(&response, "status"));
    if (answer != "pending" && answer != "approved" && answer != "rejected" && answer != "expired") {
        throw std::runtime_error("Invalid request state");
    }
    const std::string expiryText = jsonString(&jsonMember(&response, "expiresAt"));
    const std::uint64_t expiry = parseRequestExpiry(expiryText);
    const Json& retry = jsonMember(&response, "retryAfterSeconds");
    if (!retry.isNumber() || !isWholeNumberInRange(std::get<double>(retry), 3, 60)) {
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
    expires = hostNowMs + brokerExpiryLeftMs(expiry, brokerNowMs);
    nextAttempt = hostNowMs + 1000ULL * static_cast<std::uint64_t>(std::get<double>(retry));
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
    const RequestLook look = lookAt(access, stored ? &*stored : nullptr);
    if (stored && look.changed) store(access, *stored, look);
    const std::uint64_t now = look.nowMs;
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
    store(access, fresh, look);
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
    store(access, *stored, lookAt(access, &*stored));
}

bool connectionRequestStep(const ConnectionAccess& access) {
    ConnectionGuardPtr network = access.acquireNetworkLock(0);
    if (!network) return false;  // another process is exchanging

    ConnectionGuardPtr state = lockConnectionSettings(access);
    std::optional<ConnectionRequest> stored = access.loadRequest();
    if (!stored || !stored->needsWork()) return false;
    const StepStart start = startStep(access, *stored);
    if (start != StepStart::exchange) return start == StepStart::registered;
    state.reset();  // the exchange runs with the network lock only

    BrokerExchange exchange;
    exchange.ask(access, *stored);

    state = lockConnectionSettings(access);
    return takeAnswer(access, *stored, exchange);
}

}  // namespace host
