/*
 * Turns an authority proof into canonical JSON text and back. The writer holds the rules on
 * values: digests, ranges, list bounds, no repeats and the size cap. The parser checks types and
 * member counts, fills the struct and then runs the writer over it, so both directions accept the
 * same values. Enum states travel as names from small tables. Nothing is kept between calls, and a
 * broken rule throws instead of giving a partial result.
 */
#include "display/recovery/expired/expired_authority_proof.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "display/journals/journal_values.h"
#include "display/journals/owner_identity.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// Being noreturn, it can end valueOf without a return value after it.
[[noreturn]] void unnamed() { throw std::runtime_error("native_stream_expired_rpc_invalid"); }

// Each table is indexed by the enum's number, so its order must follow the enum: validate is 2 and
// kStages[2] is "validate". A new enumerator needs its name at the same position, and a reordering
// would change what is written and read.
constexpr const char* kProcessStates[] = {"unknown", "running", "gone"};
constexpr const char* kPresences[] = {"unknown", "absent", "present"};
constexpr const char* kStages[] = {"prepare", "handoff", "validate", "apply", "complete"};

// N comes from the table itself, so the bound follows when a name is added. A stage cast from 5
// meets N = 5 and throws instead of reading past the end.
template <std::size_t N>
std::string nameOf(const char* const (&names)[N], std::uint32_t value) {
    if (value >= N) unnamed();
    return names[value];
}

// The reverse of nameOf. The type is tested before the names, so the number 1 fails as a malformed
// journal value while "Running" fails as an unknown name; the comparison is exact, including case.
template <std::size_t N>
std::uint32_t valueOf(const char* const (&names)[N], const Json& value) {
    requireJournalValid(value.isString());
    const std::string& text = std::get<std::string>(value);
    for (std::uint32_t i = 0; i < N; ++i) {
        if (text == names[i]) return i;
    }
    unnamed();
}

// Refuses null here, so the callers have only the type left to test.
const Json& member(const Json& object, const char* key) {
    const Json& value = jsonMember(&object, key);
    requireJournalValid(!value.isNull());
    return value;
}

// The length is tested before any entry is parsed, so an oversized list costs no further work.
const JsonArray& arrayOf(const Json& object, const char* key, std::size_t max) {
    const Json& value = member(object, key);
    requireJournalValid(value.isArray() && std::get<JsonArray>(value).size() <= max);
    return std::get<JsonArray>(value);
}

// JSON numbers are held as doubles, which represent each whole number up to 4294967295 exactly.
// The range test has to precede the cast, since converting -1 or 4294967296 to a 32-bit unsigned
// would be undefined.
std::uint32_t count(const Json& value) {
    requireJournalValid(value.isNumber() && isWholeNumberInRange(std::get<double>(value), 0, 4294967295.0));
    return static_cast<std::uint32_t>(std::get<double>(value));
}

// The count must match exactly, so a member whose name is never looked up still fails: a lease
// with a fifth member "x" is refused.
void requireObject(const Json& value, std::size_t members) {
    requireJournalValid(value.isObject() && std::get<JsonObject>(value).size() == members);
}

}  // namespace

std::string expiredProcessStateName(NativeStreamProcessState state) {
    return nameOf(kProcessStates, static_cast<std::uint32_t>(state));
}
NativeStreamProcessState parseExpiredProcessState(const Json& value) {
    return static_cast<NativeStreamProcessState>(valueOf(kProcessStates, value));
}
std::string expiredPresenceName(NativeStreamExpiredConsolePresence presence) {
    return nameOf(kPresences, static_cast<std::uint32_t>(presence));
}
NativeStreamExpiredConsolePresence parseExpiredPresence(const Json& value) {
    return static_cast<NativeStreamExpiredConsolePresence>(valueOf(kPresences, value));
}
std::string expiredAuthorityStageName(NativeStreamExpiredConsoleStage stage) {
    return nameOf(kStages, static_cast<std::uint32_t>(stage));
}
NativeStreamExpiredConsoleStage parseExpiredAuthorityStage(const Json& value) {
    return static_cast<NativeStreamExpiredConsoleStage>(valueOf(kStages, value));
}

// Checks as it writes, so text comes back only for a proof that keeps the rules.
std::string expiredAuthorityProofJson(const NativeStreamExpiredConsoleAuthorityProof& p) {
    requireJournalValid(isSha256Hex(p.operation) && isSha256Hex(p.profileSha256) && isSha256Hex(p.launchSha256) &&
                        isSha256Hex(p.reservation) && isSha256Hex(p.logon));
    // Lists have an upper bound only; an empty one is valid here. Whether the entries cover what a
    // request needs is left to the authority check.
    requireJournalValid(p.session != 0 && p.session != 0xFFFFFFFFu && p.tick != 0 &&
                        p.processes.size() <= kExpiredProofMaxProcesses && p.leases.size() <= kExpiredProofMaxLeases &&
                        p.displays.size() <= kExpiredProofMaxDisplays);
    std::string processes = "[";
    // A process is its id together with its creation time, because the system reuses ids. The same
    // id with two creation times is two processes and passes.
    std::set<std::pair<std::uint32_t, std::uint64_t>> seenProcesses;
    for (const auto& entry : p.processes) {
        requireJournalValid(seenProcesses.insert({entry.process.processId, entry.process.creationTime}).second);
        const std::string state = expiredProcessStateName(entry.state);
        // The text starts as the single character "[", so a size above 1 means an entry is already
        // there and a comma is due.
        if (processes.size() > 1) processes += ',';
        processes += "{\"process\":" + expiredProcessIdentityJson(entry.process) + ",\"state\":" + jsonQuote(state) + "}";
    }
    std::string leases = "[";
    std::set<std::uint64_t> seenLeases;
    for (const auto& entry : p.leases) {
        // Repeats are judged by the lease alone, so one lease cannot appear both as absent and as
        // present.
        requireJournalValid(entry.lease >= kMinimumOwnerLease && seenLeases.insert(entry.lease).second);
        const std::string state = expiredPresenceName(entry.state);
        if (leases.size() > 1) leases += ',';
        // Leases go out as hex strings because a double would lose digits above 2^53; the 32-bit
        // counts fit and stay plain numbers.
        leases += "{\"lease\":" + jsonQuote(hexUint64(entry.lease)) + ",\"state\":" + jsonQuote(state) +
                  ",\"temporaryDisplays\":" + std::to_string(entry.temporaryDisplays) +
                  ",\"pendingDepartures\":" + std::to_string(entry.pendingDepartures) + "}";
    }
    std::string displays = "[";
    std::set<std::pair<std::uint64_t, std::uint64_t>> seenDisplays;
    for (const auto& entry : p.displays) {
        // The pair must be unique, not the display: 0x1111 may stand under two leases. The lease
        // need not occur in the list of leases.
        requireJournalValid(entry.lease >= kMinimumOwnerLease && entry.display != 0 &&
                            seenDisplays.insert({entry.lease, entry.display}).second);
        const std::string state = expiredPresenceName(entry.state);
        if (displays.size() > 1) displays += ',';
        displays += "{\"lease\":" + jsonQuote(hexUint64(entry.lease)) + ",\"display\":" + jsonQuote(hexUint64(entry.display)) +
                    ",\"state\":" + jsonQuote(state) + "}";
    }
    const std::string executor = expiredConsoleExecutorJson(p.executor);
    // Fixed member order and no spaces make the text canonical, so equal proofs give equal text.
    // The three lists were left open above and get their closing bracket here.
    std::string text = "{\"operation\":" + jsonQuote(p.operation) + ",\"profileSha256\":" + jsonQuote(p.profileSha256) +
                       ",\"launchSha256\":" + jsonQuote(p.launchSha256) + ",\"reservation\":" + jsonQuote(p.reservation) +
                       ",\"executor\":" + executor + ",\"session\":" + std::to_string(p.session) +
                       ",\"logon\":" + jsonQuote(p.logon) + ",\"tick\":" + jsonQuote(hexUint64(p.tick)) +
                       ",\"processes\":" + processes + "],\"leases\":" + leases + "],\"displays\":" + displays + "]}";
    requireJournalValid(text.size() <= kExpiredProofCap);
    return text;
}

NativeStreamExpiredConsoleAuthorityProof parseExpiredAuthorityProof(const Json& value) {
    requireObject(value, 11);
    NativeStreamExpiredConsoleAuthorityProof p;
    // Tests only that the member is a string; whether it is a proper digest is settled by the
    // writer at the end.
    const auto text = [&](const char* key) {
        const Json& m = member(value, key);
        requireJournalValid(m.isString());
        return std::get<std::string>(m);
    };
    p.operation = text("operation");
    p.profileSha256 = text("profileSha256");
    p.launchSha256 = text("launchSha256");
    p.reservation = text("reservation");
    p.logon = text("logon");
    p.executor = parseExpiredConsoleExecutor(member(value, "executor"));
    // The same range as in the writer: 0 and 4294967295 are both out.
    p.session = readJournalInteger(member(value, "session"), 1, 4294967294u);
    p.tick = readJournalHexUint64(member(value, "tick"));
    const JsonArray& processes = arrayOf(value, "processes", kExpiredProofMaxProcesses);
    const JsonArray& leases = arrayOf(value, "leases", kExpiredProofMaxLeases);
    const JsonArray& displays = arrayOf(value, "displays", kExpiredProofMaxDisplays);
    for (const Json& e : processes) {
        requireObject(e, 2);
        p.processes.push_back({parseExpiredProcessIdentity(member(e, "process")), parseExpiredProcessState(member(e, "state"))});
    }
    for (const Json& e : leases) {
        requireObject(e, 4);
        p.leases.push_back({readJournalHexUint64(member(e, "lease")), parseExpiredPresence(member(e, "state")),
                            count(member(e, "temporaryDisplays")), count(member(e, "pendingDepartures"))});
    }
    for (const Json& e : displays) {
        requireObject(e, 3);
        p.displays.push_back({readJournalHexUint64(member(e, "lease")), readJournalHexUint64(member(e, "display")),
                              parseExpiredPresence(member(e, "state"))});
    }
    // The text is dropped; the call is made for its checks. Without it, malformed digests, leases
    // below the floor and repeated entries would get through, as nothing above tests for them.
    expiredAuthorityProofJson(p);
    return p;
}

}  // namespace host
