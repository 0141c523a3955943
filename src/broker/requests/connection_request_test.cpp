#include "broker/requests/connection_request.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/broker_http.h"
#include "broker/requests/connection_request_codes.h"
#include "broker/requests/connection_request_text.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"

namespace host {
namespace {

const char kCode[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
const char kUuid[] = "4c4c4544-0042-3510-8052-b4c04f4b4d32";
const char kRequestId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kHostId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const char kToken[] = "ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210-_ZyXwV";
const std::u16string kOrigin = u"https://broker.example";
constexpr std::uint64_t kStart = 1767225600000;  // 2026-01-01T00:00:00Z

// ---- Codes (expected values from Python's hashlib and base64 modules) ----

TEST(ConnectionRequestCodes, CheckCodeAndRequestCodeMatchAnOutsideDerivation) {
    EXPECT_EQ(requestCheckCode(kCode), "4ZBD-7CQ2");
    struct Case {
        std::uint8_t first;
        std::uint8_t step;
        const char* code;
    };
    const Case cases[] = {
        {0, 1, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
        {255, 0, "__________________________________________8"},
    };
    for (const Case& c : cases) {
        CryptoAccess access = platformCryptoAccess();
        access.genRandom = [&c](std::span<std::uint8_t> out) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(c.first + c.step * i);
            return 0;
        };
        EXPECT_EQ(newRequestCode(access), c.code);
    }
    CryptoAccess failing = platformCryptoAccess();
    failing.genRandom = [](std::span<std::uint8_t>) { return static_cast<std::int32_t>(0xC0000001); };
    EXPECT_THROW(newRequestCode(failing), std::runtime_error);
    const std::string fresh = newRequestCode();
    EXPECT_TRUE(isHostTokenText(fresh)) << fresh;
}

TEST(ConnectionRequestCodes, ExpiryTexts) {
    struct Case {
        const char* text;
        std::uint64_t ms;  // 0: refused
    };
    const Case cases[] = {
        {"2026-01-31T23:59:59.999Z", 1769903999999},
        {"2024-02-29T12:00:00Z", 1709208000000},
        {"1970-01-01T00:00:00Z", 0},
        {"2026-02-30T00:00:00Z", 0},
        {"2023-02-29T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", 0},
        {"2026-01-01T24:00:00Z", 0},
        {"2026-01-01T00:00:00", 0},
        {"2026-01-01 00:00:00Z", 0},
        {"2026-01-01T00:00:00.99Z", 0},
        {"2026-01-01T00:00:00,999Z", 0},
        {"+026-01-01T00:00:00Z", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ms == 0 && std::string(c.text) != "1970-01-01T00:00:00Z") {
            EXPECT_THROW(parseRequestExpiry(c.text), std::runtime_error);
        } else {
            EXPECT_EQ(parseRequestExpiry(c.text), c.ms);
        }
    }
}

// ---- Status responses ----

Json parse(const std::string& text) { return parseControlJson(text); }

std::string statusText(const std::string& status, const std::string& extra = "",
                       const std::string& expires = "2026-01-01T00:10:00Z", const std::string& retry = "5") {
    return "{\"status\":\"" + status + "\",\"expiresAt\":\"" + expires + "\",\"retryAfterSeconds\":" + retry + extra +
           "}";
}

std::string credentialsMember(const std::string& token = kToken) {
    return std::string(",\"credentials\":{\"hostId\":\"") + kHostId + "\",\"hostToken\":\"" + token +
           "\",\"desktopId\":\"desk-1\"}";
}

ConnectionRequest pendingRequest() {
    ConnectionRequest r;
    r.origin = kOrigin;
    r.requestKey = kCode;
    r.requestId = kRequestId;
    r.hostname = "PC-1";
    r.machineUuid = kUuid;
    r.version = "1.0.0";
    r.createdAt = kStart;
    r.expires = kStart + kConnectionRequestLifetimeMs;
    return r;
}

TEST(ConnectionRequestStatus, ResponsesAreCheckedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::string response;
        bool creation;
        const char* error;  // empty: accepted
    };
    const std::string id = std::string(",\"requestId\":\"") + kRequestId + "\"";
    const Case cases[] = {
        {"unknown state", statusText("cancelled"), false, "Invalid request state"},
        {"retry 2", statusText("pending", "", "2026-01-01T00:10:00Z", "2"), false, "Invalid request timing"},
        {"retry 61", statusText("pending", "", "2026-01-01T00:10:00Z", "61"), false, "Invalid request timing"},
        {"retry 5.5", statusText("pending", "", "2026-01-01T00:10:00Z", "5.5"), false, "Invalid request timing"},
        {"bad expiry", statusText("pending", "", "2026-01-01"), false, "Invalid connection expiry"},
        {"creation without id", statusText("pending"), true, "Invalid request identity"},
        {"another request's id", statusText("pending", ",\"requestId\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\""),
         false, "Unexpected request identity"},
        {"approved creation without credentials", statusText("approved", id), true, ""},
        {"approved creation with credentials", statusText("approved", id + credentialsMember()), true,
         "Credentials outside approval status"},
        {"pending with credentials", statusText("pending", credentialsMember()), false,
         "Credentials outside approval status"},
        {"approved without credentials", statusText("approved"), false, "Invalid approved credentials"},
        {"approved with a short token", statusText("approved", credentialsMember(std::string(kToken).substr(1))),
         false, "Invalid approved credentials"},
        {"approved", statusText("approved", id + credentialsMember()), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionRequest r = pendingRequest();
        if (c.creation) r.requestId.clear();
        r.failures = 2;
        r.error = "network_unavailable";
        const std::string before = connectionRequestStateJson(r);
        if (*c.error) {
            try {
                r.applyStatus(parse(c.response), c.creation, kStart);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(connectionRequestStateJson(r), before);
        } else {
            r.applyStatus(parse(c.response), c.creation, kStart);
            EXPECT_EQ(r.failures, 0u);
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.nextAttempt, kStart + 5000);
            EXPECT_EQ(r.expires, kStart + 600000);
            EXPECT_EQ(r.requestId, kRequestId);
        }
    }
}

// The broker's expiry is on the broker's clock: what is left of it there runs from now on the
// host's, whichever way the host's clock is off; an answer is never refused for its expiry.
TEST(ConnectionRequestStatus, TheExpiryIsJudgedOnTheBrokersClock) {
    constexpr std::uint64_t kHour = 3600000;
    struct Case {
        const char* name;
        const char* expiry;
        std::uint64_t hostNow;
        std::uint64_t left;
    };
    const Case cases[] = {
        {"clocks agree", "2026-01-01T00:10:00Z", kStart, 600000},
        {"host an hour ahead", "2026-01-01T00:10:00Z", kStart + kHour, 600000},
        {"host two days behind", "2026-01-01T00:10:00Z", kStart - 48 * kHour, 600000},
        {"25 hours ahead on the broker's clock: a day", "2026-01-02T01:00:00Z", kStart, 24 * kHour},
        {"already past on the broker's clock: a lifetime", "2025-12-31T23:59:00Z", kStart, kConnectionRequestLifetimeMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionRequest r = pendingRequest();
        r.applyStatus(parse(statusText("pending", "", c.expiry)), false, c.hostNow, kStart);
        EXPECT_EQ(r.expires, c.hostNow + c.left);
        EXPECT_EQ(r.expiresAt, c.expiry);
        EXPECT_EQ(r.nextAttempt, c.hostNow + 5000);
    }
}

TEST(ConnectionRequestStatus, FailuresBackOffUpToTwentyFourSeconds) {
    ConnectionRequest r = pendingRequest();
    const std::uint64_t waits[] = {3000, 6000, 12000, 24000, 24000, 24000};
    for (std::uint64_t wait : waits) {
        r.noteFailure(kStart, "network_unavailable");
        EXPECT_EQ(r.nextAttempt - kStart, wait);
    }
    EXPECT_EQ(r.failures, 6u);
}

// ---- The stored plaintext ----

TEST(ConnectionRequestState, RoundTripsAndRefusesBadFields) {
    ConnectionRequest r = pendingRequest();
    r.approvedCredentials.hostId = kHostId;
    r.failures = 3;
    const std::string text = connectionRequestStateJson(r);
    EXPECT_EQ(text.rfind("{\"origin\":\"https://broker.example\",\"httpConsentOrigin\":\"\",\"requestKey\":\"", 0), 0u);
    const ConnectionRequest back = parseConnectionRequestState(text);
    EXPECT_EQ(connectionRequestStateJson(back), text);

    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {with("\"failures\":3", "\"failures\":1.5"), "Invalid private request timing"},
        {with("\"failures\":3", "\"failures\":\"3\""), "Invalid private request timing"},
        {with("\"expires\":", "\"expires\":-"), "Invalid private request timing"},
        {with(kCode, "short"), "Invalid private connection request"},
        {with("\"status\":\"pending\"", "\"status\":\"done\""), "Invalid private connection request"},
        {with(kRequestId, "0F8FAD5B"), "Invalid private connection request"},
        {with("\"error\":\"\"", "\"error\":\"Bad\""), "Invalid private connection request"},
        {with("\"hostname\":\"PC-1\"", "\"hostname\":\"\""), "Invalid private connection request"},
        {with("https://broker.example", "ftp://broker.example"), "invalid_broker_origin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseConnectionRequestState(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // A large failure count is capped.
    EXPECT_EQ(parseConnectionRequestState(with("\"failures\":3", "\"failures\":900")).failures, 16u);
}

// Keeps what every freed buffer held when it was freed.
struct FreedBuffers {
    std::vector<std::string> contents;
};

template <class T>
struct RecordingAllocator {
    using value_type = T;
    FreedBuffers* freed;
    explicit RecordingAllocator(FreedBuffers* f) : freed(f) {}
    template <class U>
    RecordingAllocator(const RecordingAllocator<U>& other) : freed(other.freed) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        freed->contents.emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(const RecordingAllocator& other) const { return freed == other.freed; }
};

using RecordingText = std::basic_string<char, std::char_traits<char>, RecordingAllocator<char>>;

// The texts that carry the request code never grow once written, so no freed buffer holds a
// copy of it; the longest members (every byte quoted as \u00XX) included.
TEST(ConnectionRequestState, TextsWithTheCodeLeaveNoCopyInFreedBuffers) {
    ConnectionRequest longest = pendingRequest();
    longest.hostname = std::string(255, '\x01');
    longest.version = std::string(40, '"');
    longest.error = std::string(48, 'e');
    longest.expiresAt = "2026-01-01T00:10:00.000Z";
    struct Case {
        const char* name;
        std::function<void(RecordingText&, const ConnectionRequest&)> write;
    };
    const Case cases[] = {
        {"stored text", [](RecordingText& t, const ConnectionRequest& r) { appendConnectionRequestState(t, r); }},
        {"creation body",
         [](RecordingText& t, const ConnectionRequest& r) { appendConnectionRequestBody(t, r, true); }},
        {"status body",
         [](RecordingText& t, const ConnectionRequest& r) { appendConnectionRequestBody(t, r, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreedBuffers freed;
        {
            RecordingText text{RecordingAllocator<char>(&freed)};
            c.write(text, longest);
            EXPECT_NE(text.find(kCode), RecordingText::npos);
            for (const std::string& buffer : freed.contents) EXPECT_EQ(buffer.find(kCode), std::string::npos);
            secureZero(text.data(), text.size());
        }
    }
    // What is stored reads back as it was written.
    EXPECT_EQ(parseConnectionRequestState(connectionRequestStateJson(pendingRequest())).requestKey, kCode);
}

// ---- The step against a scripted broker ----

struct Guard : ConnectionGuard {
    explicit Guard(bool& held) : held_(held) { held_ = true; }
    ~Guard() override { held_ = false; }
    bool& held_;
};

struct Post {
    std::string path;
    std::string body;
};

// The stored request in memory, the two locks, a scripted broker and a clock.
struct ConnectionRequestFakeConnection {
    std::optional<ConnectionRequest> stored;
    bool stateHeld = false;
    bool networkHeld = false;
    bool networkBusy = false;
    std::deque<std::function<Json()>> answers;
    std::vector<Post> posts;
    std::vector<std::string> approvals;
    bool approvalFails = false;
    std::string machine = kUuid;
    std::uint64_t now = kStart;  // moves both clocks
    std::int64_t wallStep = 0;   // how far the wall clock was set away from `now`
    bool jitter = false;         // the two clocks are read a moment apart: the tick lags by 0 or 1 ms
    std::shared_ptr<ConnectionClockReckoning> reckoning = std::make_shared<ConnectionClockReckoning>();
    std::function<void()> duringPost;

    ConnectionAccess access() { return process(3600000, reckoning); }
    // Another process on this machine: its own tick (counted from `tickAtStart` at kStart) and
    // its own reckoning.
    ConnectionAccess process(std::uint64_t tickAtStart,
                             std::shared_ptr<ConnectionClockReckoning> own = std::make_shared<ConnectionClockReckoning>()) {
        ConnectionAccess a;
        a.acquireStateLock = [this](std::uint32_t timeout) -> ConnectionGuardPtr {
            EXPECT_EQ(timeout, 5000u);
            EXPECT_FALSE(stateHeld) << "the state lock is never taken twice";
            return std::make_unique<Guard>(stateHeld);
        };
        a.acquireNetworkLock = [this](std::uint32_t timeout) -> ConnectionGuardPtr {
            EXPECT_EQ(timeout, 0u);
            EXPECT_FALSE(stateHeld) << "network lock first";
            if (networkBusy) return nullptr;
            return std::make_unique<Guard>(networkHeld);
        };
        a.loadRequest = [this] {
            EXPECT_TRUE(stateHeld);
            return stored;
        };
        a.saveRequest = [this](const ConnectionRequest& r) {
            EXPECT_TRUE(stateHeld);
            // Stored as the file would store it.
            stored = parseConnectionRequestState(connectionRequestStateJson(r));
        };
        a.postRequest = [this](const BrokerEndpoint& endpoint, std::u16string_view path, std::string_view body) {
            EXPECT_FALSE(stateHeld) << "no state lock across the exchange";
            EXPECT_TRUE(networkHeld);
            EXPECT_EQ(endpoint.originW, kOrigin);
            posts.push_back({toUtf8(path), std::string(body)});
            if (duringPost) duringPost();
            if (answers.empty()) throw std::runtime_error("no answer scripted");
            auto next = answers.front();
            answers.pop_front();
            return next();
        };
        a.saveApproval = [this](const Credentials& c, const std::string& base) {
            if (approvalFails) throw std::runtime_error("Registration changed during approval");
            approvals.push_back(c.hostId + "|" + c.token + "|" + c.desktopId + "|" + base + "|" + toUtf8(c.origin));
        };
        a.currentHostId = [] { return std::string("old-host"); };
        a.machineUuid = [this] { return machine; };
        a.nowMs = [this] { return static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + wallStep); };
        a.tickMs = [this, tickAtStart, reads = std::make_shared<int>(0)] {
            return now - kStart + tickAtStart - (jitter ? static_cast<std::uint64_t>((*reads)++ % 2) : 0);
        };
        a.reckoning = std::move(own);
        return a;
    }

    void answer(const std::string& text) {
        answers.push_back([text] { return parseControlJson(text); });
    }
    void refuse(int status, const std::string& code) {
        answers.push_back([status, code]() -> Json { throw BrokerHttpError(status, code); });
    }
    void create() { create(access()); }
    void create(const ConnectionAccess& by) { createConnectionRequest(by, kOrigin, "PC-1", kUuid, "1.0.0", kCode, u""); }
    // A pending request's approval whose commit then fails: it is kept, approved, to retry.
    void approveWithAFailingCommit();
    // Lets the next attempt run.
    void later() {
        if (stored) now = std::max<std::int64_t>(now, static_cast<std::int64_t>(stored->nextAttempt) - wallStep);
    }
};

const std::string kPendingWithId =
    statusText("pending", std::string(",\"requestId\":\"") + kRequestId + "\"");

void ConnectionRequestFakeConnection::approveWithAFailingCommit() {
    create();
    answer(kPendingWithId);
    connectionRequestStep(access());
    later();
    approvalFails = true;
    answer(statusText("approved", credentialsMember()));
    EXPECT_FALSE(connectionRequestStep(access()));
}

TEST(ConnectionRequestStep, CreationPollApprovalAndCommit) {
    ConnectionRequestFakeConnection f;
    f.create();
    ASSERT_TRUE(f.stored);
    EXPECT_EQ(f.stored->baseHostId, "old-host");
    EXPECT_EQ(f.stored->expires, kStart + 600000);
    EXPECT_EQ(connectionStatusJson(f.stored),
              "{\"status\":\"pending\",\"origin\":\"https://broker.example\",\"expiresAt\":\"\",\"requestId\":\"\","
              "\"error\":\"\",\"cancelAcknowledged\":false,\"verificationCode\":\"4ZBD-7CQ2\"}");

    f.answer(kPendingWithId);
    EXPECT_FALSE(connectionRequestStep(f.access()));
    ASSERT_EQ(f.posts.size(), 1u);
    EXPECT_EQ(f.posts[0].path, "/api/v1/hosts/requests");
    EXPECT_EQ(f.posts[0].body, std::string("{\"requestKey\":\"") + kCode +
                                   "\",\"hostname\":\"PC-1\",\"machineUuid\":\"" + kUuid + "\",\"version\":\"1.0.0\"}");
    EXPECT_EQ(f.stored->requestId, kRequestId);
    EXPECT_EQ(f.stored->nextAttempt, kStart + 5000);

    // Too early: nothing goes out.
    EXPECT_FALSE(connectionRequestStep(f.access()));
    EXPECT_EQ(f.posts.size(), 1u);

    // Creating again for the same broker and machine keeps the request and its code.
    createConnectionRequest(f.access(), kOrigin, "PC-1", kUuid, "1.0.0", std::string(43, 'Q'), u"");
    EXPECT_EQ(f.stored->requestKey, kCode);
    EXPECT_EQ(f.stored->requestId, kRequestId);

    f.later();
    f.answer(statusText("approved", credentialsMember()));
    EXPECT_TRUE(connectionRequestStep(f.access()));
    EXPECT_EQ(f.posts.back().path, "/api/v1/hosts/requests/status");
    EXPECT_EQ(f.posts.back().body,
              std::string("{\"requestId\":\"") + kRequestId + "\",\"requestKey\":\"" + kCode + "\"}");
    ASSERT_EQ(f.approvals.size(), 1u);
    EXPECT_EQ(f.approvals[0], std::string(kHostId) + "|" + kToken + "|desk-1|old-host|https://broker.example");
    EXPECT_TRUE(f.stored->committed);
    EXPECT_EQ(f.stored->requestKey, "");
    EXPECT_EQ(f.stored->approvedCredentials.token, "");
    EXPECT_EQ(f.stored->approvedCredentials.hostId, kHostId);
    EXPECT_FALSE(f.stored->needsWork());
    const std::string status = connectionStatusJson(f.stored);
    EXPECT_NE(status.find("\"status\":\"approved\""), std::string::npos) << status;
    EXPECT_EQ(status.find("verificationCode"), std::string::npos) << status;
    EXPECT_THROW(cancelConnectionRequest(f.access()), std::runtime_error);
    EXPECT_FALSE(f.stateHeld);
    EXPECT_FALSE(f.networkHeld);
}

TEST(ConnectionRequestStep, AnotherBrokerOrMachineMustWaitForTheActiveRequest) {
    ConnectionRequestFakeConnection f;
    f.create();
    const std::string kept = connectionRequestStateJson(*f.stored);
    for (auto create : std::vector<std::function<void()>>{
             [&] { createConnectionRequest(f.access(), u"https://other.example", "PC-1", kUuid, "1.0.0", kCode, u""); },
             [&] {
                 createConnectionRequest(f.access(), kOrigin, "PC-1", "7c9e6679-7425-40de-944b-e07fc1f90ae7", "1.0.0",
                                         kCode, u"");
             }}) {
        try {
            create();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kCancelPreviousRequest);
        }
        EXPECT_EQ(connectionRequestStateJson(*f.stored), kept);
    }
    EXPECT_THROW(createConnectionRequest(f.access(), kOrigin, "PC-1", kUuid, "1.0.0", "short", u""),
                 std::runtime_error);
    // Once the old request's time is up, a new one replaces it.
    f.now = kStart + kConnectionRequestLifetimeMs;
    createConnectionRequest(f.access(), u"https://other.example", "PC-1", kUuid, "1.0.0", std::string(43, 'Q'), u"");
    EXPECT_EQ(f.stored->origin, u"https://other.example");
}

TEST(ConnectionRequestStep, ADamagedStoredRequestFailsStepsUntilANewOneReplacesIt) {
    ConnectionRequestFakeConnection f;
    ConnectionAccess damaged = f.access();
    damaged.loadRequest = []() -> std::optional<ConnectionRequest> {
        throw DamagedConnectionRequest("Invalid protected connection request");
    };
    EXPECT_THROW(connectionRequestStep(damaged), std::runtime_error);
    EXPECT_EQ(connectionStatusText(damaged), "{\"status\":\"unavailable\",\"error\":\"storage_unavailable\"}");
    createConnectionRequest(damaged, kOrigin, "PC-1", kUuid, "1.0.0", kCode, u"");
    ASSERT_TRUE(f.stored);
    EXPECT_EQ(f.stored->requestKey, kCode);
}

TEST(ConnectionRequestStep, LocalExpiryNeedsNoBroker) {
    ConnectionRequestFakeConnection f;
    f.create();
    f.now = kStart + kConnectionRequestLifetimeMs;
    EXPECT_FALSE(connectionRequestStep(f.access()));
    EXPECT_TRUE(f.posts.empty());
    EXPECT_EQ(f.stored->status, "expired");
    EXPECT_TRUE(f.stored->cancelAcknowledged);
    EXPECT_EQ(f.stored->requestKey, "");
}

TEST(ConnectionRequestStep, CancelBeforeCreationThenAlreadyApprovedThenCommit) {
    ConnectionRequestFakeConnection f;
    f.create();
    cancelConnectionRequest(f.access());
    EXPECT_NE(connectionStatusJson(f.stored).find("\"error\":\"cancel_pending\""), std::string::npos);
    // The request never reached the broker: first the creation...
    f.answer(kPendingWithId);
    EXPECT_FALSE(connectionRequestStep(f.access()));
    EXPECT_EQ(f.posts.back().path, "/api/v1/hosts/requests");
    EXPECT_EQ(f.stored->status, "cancelled");
    // ...then the cancel, which the broker refuses: it approved already.
    f.later();
    f.refuse(409, "host_request_already_approved");
    EXPECT_FALSE(connectionRequestStep(f.access()));
    EXPECT_EQ(f.posts.back().path, "/api/v1/hosts/requests/cancel");
    EXPECT_EQ(f.stored->status, "pending");
    EXPECT_EQ(f.stored->error, "already_approved");
    EXPECT_EQ(f.stored->nextAttempt, f.now + 3000);
    f.later();
    f.answer(statusText("approved", credentialsMember()));
    EXPECT_TRUE(connectionRequestStep(f.access()));
    EXPECT_TRUE(f.stored->committed);
}

TEST(ConnectionRequestStep, BrokerRefusalsAndGarbage) {
    struct Case {
        const char* name;
        std::function<void(ConnectionRequestFakeConnection&)> script;
        const char* status;
        const char* error;
        bool keyKept;
    };
    const Case cases[] = {
        {"404", [](ConnectionRequestFakeConnection& f) { f.refuse(404, "not_found"); }, "expired", "request_expired", false},
        {"500", [](ConnectionRequestFakeConnection& f) { f.refuse(500, ""); }, "pending", "network_unavailable", true},
        {"409 on a status poll", [](ConnectionRequestFakeConnection& f) { f.refuse(409, "host_request_already_approved"); }, "pending",
         "network_unavailable", true},
        {"no answer", [](ConnectionRequestFakeConnection& f) { f.answers.push_back([]() -> Json { throw std::runtime_error("x"); }); },
         "pending", "network_unavailable", true},
        {"garbage", [](ConnectionRequestFakeConnection& f) { f.answer("{\"status\":\"maybe\"}"); }, "pending", "invalid_response", true},
        {"rejected", [](ConnectionRequestFakeConnection& f) { f.answer(statusText("rejected")); }, "rejected", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionRequestFakeConnection f;
        f.create();
        f.answer(kPendingWithId);
        connectionRequestStep(f.access());
        f.later();
        c.script(f);
        EXPECT_FALSE(connectionRequestStep(f.access()));
        EXPECT_EQ(f.stored->status, c.status);
        EXPECT_EQ(f.stored->error, c.error);
        EXPECT_EQ(f.stored->requestKey.empty(), !c.keyKept);
        if (std::string(c.error) == "network_unavailable" || std::string(c.error) == "invalid_response") {
            EXPECT_EQ(f.stored->nextAttempt, f.now + 3000);
            EXPECT_EQ(f.stored->failures, 1u);
        }
    }
}

TEST(ConnectionRequestStep, ApprovalForAChangedRegistrationKeepsRetrying) {
    ConnectionRequestFakeConnection f;
    f.approveWithAFailingCommit();
    const std::uint64_t waits[] = {6000, 12000, 24000, 24000};
    for (std::uint64_t wait : waits) {
        f.later();
        EXPECT_FALSE(connectionRequestStep(f.access()));
        EXPECT_EQ(f.stored->nextAttempt - f.now, wait);
    }
    EXPECT_EQ(f.posts.size(), 2u) << "the stored approval is retried without the broker";
    EXPECT_EQ(f.stored->error, "registration_save_failed");
    EXPECT_NE(connectionStatusJson(f.stored).find("\"status\":\"pending\""), std::string::npos);
    // It does not expire while approved.
    f.now = kStart + 10 * kConnectionRequestLifetimeMs;
    f.approvalFails = false;
    EXPECT_TRUE(connectionRequestStep(f.access()));
}

TEST(ConnectionRequestStep, MachineChangeBusyNetworkAndReplacedRequests) {
    {
        ConnectionRequestFakeConnection f;
        f.create();
        f.machine = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
        EXPECT_FALSE(connectionRequestStep(f.access()));
        EXPECT_TRUE(f.posts.empty());
        EXPECT_EQ(f.stored->status, "rejected");
        EXPECT_EQ(f.stored->error, "machine_identity_changed");
        EXPECT_EQ(f.stored->requestKey, "");
    }
    {
        ConnectionRequestFakeConnection f;
        f.create();
        f.networkBusy = true;
        EXPECT_FALSE(connectionRequestStep(f.access()));
        EXPECT_TRUE(f.posts.empty());
        EXPECT_EQ(f.stored->nextAttempt, 0u);
    }
    {
        // The request is cancelled while its creation is on the way: the answer is dropped.
        ConnectionRequestFakeConnection f;
        f.create();
        f.duringPost = [&f] {
            f.duringPost = nullptr;
            cancelConnectionRequest(f.access());
        };
        f.answer(kPendingWithId);
        EXPECT_FALSE(connectionRequestStep(f.access()));
        EXPECT_EQ(f.stored->status, "cancelled");
        EXPECT_EQ(f.stored->requestId, "");
    }
}

// The wall clock steps while the watcher keeps stepping the request; the broker's clock does not.
TEST(ConnectionRequestStep, AStepOfTheWallClockNeitherStallsNorEndsTheRequest) {
    constexpr std::int64_t kHour = 3600000;
    for (std::int64_t step : {-kHour, kHour, -24 * kHour}) {
        SCOPED_TRACE(step);
        ConnectionRequestFakeConnection f;
        f.create();
        f.answer(kPendingWithId);
        connectionRequestStep(f.access());
        f.wallStep = step;
        // The next exchanges go out on time and the request stays pending.
        for (int round = 0; round < 2; ++round) {
            f.now += 5000;
            f.answer(kPendingWithId);
            EXPECT_FALSE(connectionRequestStep(f.access()));
            EXPECT_EQ(f.posts.size(), 2u + round);
            EXPECT_EQ(f.stored->status, "pending");
            EXPECT_EQ(f.stored->error, "") << "the broker's answer holds on its own clock";
        }
        // Once its lifetime has passed, another broker may be asked.
        f.now = kStart + kConnectionRequestLifetimeMs - 1;
        EXPECT_THROW(createConnectionRequest(f.access(), u"https://other.example", "PC-1", kUuid, "1.0.0",
                                             std::string(43, 'Q'), u""),
                     std::runtime_error);
        f.now = kStart + kConnectionRequestLifetimeMs;
        createConnectionRequest(f.access(), u"https://other.example", "PC-1", kUuid, "1.0.0", std::string(43, 'Q'), u"");
        EXPECT_EQ(f.stored->origin, u"https://other.example");
    }
    // An approval whose first commit failed is committed on time after the clock went back.
    ConnectionRequestFakeConnection f;
    f.approveWithAFailingCommit();
    f.approvalFails = false;
    f.wallStep = -kHour;
    f.now += 3000;
    EXPECT_TRUE(connectionRequestStep(f.access()));
}

// After a step the broker's expiry stays where the broker has it, while the two clocks are read
// a millisecond apart at each look.
TEST(ConnectionRequestStep, TheBrokersExpiryStaysOnItsClockAfterAStep) {
    constexpr std::int64_t kHour = 3600000;
    for (std::int64_t step : {-kHour, kHour}) {
        SCOPED_TRACE(step);
        ConnectionRequestFakeConnection f;
        f.jitter = true;
        f.create();
        f.answer(kPendingWithId);
        connectionRequestStep(f.access());
        f.wallStep = step;
        for (int round = 0; round < 3; ++round) {
            f.now += 5000;
            f.answer(kPendingWithId);
            connectionRequestStep(f.access());
            const std::int64_t onTheWallClock = static_cast<std::int64_t>(kStart + 600000) + step;
            EXPECT_NEAR(static_cast<double>(f.stored->expires), static_cast<double>(onTheWallClock), 2) << round;
        }
    }
}

// A process that saw nothing before the step (the service started after it) bounds the stamps.
TEST(ConnectionRequestStep, AFreshProcessReadsFarStampsAsAMovedClock) {
    constexpr std::uint64_t kHour = 3600000;
    ConnectionRequestFakeConnection f;
    ConnectionRequest r = pendingRequest();
    r.createdAt += kHour;
    r.expires += kHour;
    r.nextAttempt = kStart + kHour;
    f.stored = r;
    f.answer(kPendingWithId);
    EXPECT_FALSE(connectionRequestStep(f.access()));
    EXPECT_EQ(f.posts.size(), 1u) << "a wait longer than any the host sets is due now";
    // Without a broker's expiry the request lives no longer than its lifetime from here.
    ConnectionRequestFakeConnection g;
    r.requestId.clear();
    r.nextAttempt = 0;
    g.stored = r;
    g.refuse(503, "unavailable");
    connectionRequestStep(g.access());
    g.now = kStart + kConnectionRequestLifetimeMs;
    EXPECT_FALSE(connectionRequestStep(g.access()));
    EXPECT_EQ(g.posts.size(), 1u);
    EXPECT_EQ(g.stored->status, "expired");
}

// The settings program's process makes the request and its creation exchange; the wall clock
// then steps before the service's first look (under a second later), or while the service
// restarts with the request pending. Each process has a tick and a reckoning of its own; the
// broker keeps real time (`now`) and its expiry 10 minutes after the creation.
TEST(ConnectionRequestStep, AStepBeforeTheServiceFirstLooksEndsNothingAndRefusesNoAnswer) {
    constexpr std::int64_t kHour = 3600000;
    struct Case {
        const char* name;
        std::int64_t step;
        bool acrossARestart;
    };
    const Case cases[] = {
        {"forward an hour before the first look", kHour, false},
        {"back a day and an hour before the first look", -25 * kHour, false},
        {"back two days across a restart", -48 * kHour, true},
        {"forward an hour across a restart", kHour, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionRequestFakeConnection f;
        f.jitter = true;
        auto settings = f.process(7000000);
        auto service = f.process(123000);
        f.create(settings);
        f.answer(kPendingWithId);
        connectionRequestStep(settings);
        if (c.acrossARestart) {
            f.later();
            f.answer(kPendingWithId);
            connectionRequestStep(service);
            service = f.process(5000);  // the service starts again
        }
        f.now += 800;
        f.wallStep = c.step;
        // The service asks the broker, which still holds the request, and takes its answers.
        for (int round = 0; round < 2; ++round) {
            f.now += 5000;  // the broker's retryAfterSeconds
            const std::size_t posts = f.posts.size();
            f.answer(kPendingWithId);
            EXPECT_FALSE(connectionRequestStep(service));
            EXPECT_EQ(f.posts.size(), posts + 1) << "round " << round;
            EXPECT_EQ(f.stored->status, "pending");
            EXPECT_EQ(f.stored->error, "");
        }
        // The clock is set right: the answers still hold.
        f.wallStep = 0;
        f.now += 5000;
        f.answer(kPendingWithId);
        connectionRequestStep(service);
        EXPECT_EQ(f.stored->error, "");
        // A cancel from a new settings process is acknowledged, and another broker may be asked.
        auto cancelling = f.process(42);
        cancelConnectionRequest(cancelling);
        f.answer(statusText("expired"));
        connectionRequestStep(cancelling);
        EXPECT_EQ(f.posts.back().path, "/api/v1/hosts/requests/cancel");
        EXPECT_TRUE(f.stored->cancelAcknowledged);
        createConnectionRequest(cancelling, u"https://other.example", "PC-1", kUuid, "1.0.0", std::string(43, 'Q'),
                                u"");
        EXPECT_EQ(f.stored->origin, u"https://other.example");
    }
}

// A service that starts after the request's lifetime asks the broker before ending it; when the
// broker cannot be reached it ends the request itself one lifetime later.
TEST(ConnectionRequestStep, AFreshProcessAsksTheBrokerBeforeItEndsARequest) {
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable);
        ConnectionRequestFakeConnection f;
        f.jitter = true;
        auto settings = f.process(7000000);
        f.create(settings);
        f.answer(kPendingWithId);
        connectionRequestStep(settings);
        f.now = kStart + kConnectionRequestLifetimeMs + 1000;
        auto service = f.process(900);
        if (reachable) {
            f.answer(statusText("expired"));
        } else {
            f.refuse(503, "unavailable");
        }
        EXPECT_FALSE(connectionRequestStep(service));
        EXPECT_EQ(f.posts.size(), 2u);
        EXPECT_EQ(f.stored->status, reachable ? "expired" : "pending");
        if (reachable) continue;
        f.now += kConnectionRequestLifetimeMs;
        EXPECT_FALSE(connectionRequestStep(service));
        EXPECT_EQ(f.posts.size(), 2u);
        EXPECT_EQ(f.stored->status, "expired");
    }
}

TEST(ConnectionRequestStep, CancelOfAFinishedRequestIsAcknowledgedAtOnce) {
    ConnectionRequestFakeConnection f;
    f.create();
    f.answer(statusText("expired", std::string(",\"requestId\":\"") + kRequestId + "\""));
    connectionRequestStep(f.access());
    EXPECT_EQ(f.stored->status, "expired");
    cancelConnectionRequest(f.access());
    EXPECT_EQ(f.stored->status, "cancelled");
    EXPECT_TRUE(f.stored->cancelAcknowledged);
    EXPECT_FALSE(f.stored->needsWork());
    EXPECT_EQ(connectionStatusJson(std::nullopt), "{\"status\":\"none\"}");
}

}  // namespace
}  // namespace host
