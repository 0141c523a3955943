/*
 * Writes, parses, checks and compares recovery scopes: a session, a logon hash, a tick, and one
 * binding for each active display path that is not owned. Parsing settles the JSON shape and
 * number ranges, while validate holds the bindings against a live topology. Comparison has two
 * levels: matches looks at session, logon and tick, and equivalent adds the bindings, regardless
 * of their order. Malformed input throws, whereas a failed comparison just answers false.
 */
#include "display/journals/recovery_scope.h"

#include <map>
#include <stdexcept>
#include <tuple>

#include "display/journals/journal_values.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

[[noreturn]] void scopeInvalid() { throw std::runtime_error("native_recovery_scope_invalid"); }

// JSON numbers are held as doubles. The range is checked before the cast, because converting a
// double that does not fit the integer type is undefined in C++. Fractions and negative values are
// refused: 4294967295 passes, 4294967296 and 1.5 do not.
std::uint32_t readScopeUint32(const Json& entry, const char* name) {
    const Json& value = jsonMember(&entry, name);
    if (!value.isNumber() || !isWholeNumberInRange(std::get<double>(value), 0, 4294967295.0)) scopeInvalid();
    return static_cast<std::uint32_t>(std::get<double>(value));
}

// Signed, because the high part of an adapter id is a signed value: -1 is accepted here, while the
// unsigned reader would refuse it.
std::int32_t readScopeInt32(const Json& entry, const char* name) {
    const Json& value = jsonMember(&entry, name);
    if (!value.isNumber() || !isWholeNumberInRange(std::get<double>(value), -2147483648.0, 2147483647.0)) {
        scopeInvalid();
    }
    return static_cast<std::int32_t>(std::get<double>(value));
}

using ForeignKey = std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t, std::int32_t>;
using ForeignValue = std::tuple<bool, std::uint32_t, std::string, std::string, std::string>;

// Splits a binding into what identifies the path (target, source and their adapters) and what is
// known about it. A map keyed this way drops the list order. Returns false on a repeated key,
// leaving out partly filled.
bool foreignMap(const std::vector<NativeForeignBinding>& list, std::map<ForeignKey, ForeignValue>& out) {
    for (const NativeForeignBinding& f : list) {
        const ForeignKey key{f.target, f.targetAdapterLow, f.targetAdapterHigh, f.source, f.sourceAdapterLow,
                             f.sourceAdapterHigh};
        // emplace does not overwrite, so a second binding for the same path is reported even when
        // its values are identical.
        if (!out.emplace(key, ForeignValue{f.complete, f.connector, f.monitorPath, f.targetPath, f.sourcePath})
                 .second) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Not symmetric: this scope is the earlier one. With equal session and logon, tick 100 matches a
// later 150, but 150 does not match 100. The signed casts refuse ticks with the top bit set. The
// other session and logon need no check of their own, since they must equal values already
// checked.
bool NativeRecoveryScope::matches(const NativeRecoveryScope& other) const {
    return session != 0 && session != 0xFFFFFFFFu && session == other.session && isSha256Hex(logon) &&
           logon == other.logon && static_cast<std::int64_t>(tick) > 0 &&
           static_cast<std::int64_t>(other.tick) >= 0 && other.tick >= tick;
}

// An empty list counts as complete. The paths are tested as well as the flag, so a binding flagged
// complete with a blank path does not pass.
bool NativeRecoveryScope::foreignComplete() const {
    for (const NativeForeignBinding& f : foreign) {
        if (!f.complete || f.sourcePath.empty() || f.targetPath.empty() || f.monitorPath.empty()) return false;
    }
    return true;
}

// Inherits the direction of matches, so swapping the two scopes can change the answer. Incomplete
// bindings never compare as equivalent, not even to themselves, and neither does a list that names
// one path twice.
bool NativeRecoveryScope::equivalent(const NativeRecoveryScope& other) const {
    if (!matches(other) || !foreignComplete() || !other.foreignComplete() || foreign.size() != other.foreign.size()) {
        return false;
    }
    std::map<ForeignKey, ForeignValue> mine;
    std::map<ForeignKey, ForeignValue> theirs;
    return foreignMap(foreign, mine) && foreignMap(other.foreign, theirs) && mine == theirs;
}

// parseRecoveryScope insists on exactly these 4 outer and 11 inner members, so a member added or
// dropped here must change there too. The tick is written as a string because a double holds whole
// numbers exactly only up to 2^53; the other numbers fit in 32 bits and stay plain.
std::string recoveryScopeJson(const NativeRecoveryScope& scope) {
    std::string text = "{\"session\":" + journalDecimal(std::uint64_t{scope.session}) +
                       ",\"logon\":" + jsonQuote(scope.logon) + ",\"tick\":\"" + journalDecimal(scope.tick) +
                       "\",\"foreign\":[";
    for (std::size_t i = 0; i < scope.foreign.size(); ++i) {
        const NativeForeignBinding& f = scope.foreign[i];
        if (i != 0) text += ',';
        text += "{\"sourceAdapterHigh\":" + journalDecimal(std::int64_t{f.sourceAdapterHigh}) +
                ",\"sourceAdapterLow\":" + journalDecimal(std::uint64_t{f.sourceAdapterLow}) +
                ",\"source\":" + journalDecimal(std::uint64_t{f.source}) +
                ",\"targetAdapterHigh\":" + journalDecimal(std::int64_t{f.targetAdapterHigh}) +
                ",\"targetAdapterLow\":" + journalDecimal(std::uint64_t{f.targetAdapterLow}) +
                ",\"target\":" + journalDecimal(std::uint64_t{f.target}) +
                ",\"connector\":" + journalDecimal(std::uint64_t{f.connector}) +
                ",\"sourcePath\":" + jsonQuote(f.sourcePath) + ",\"targetPath\":" + jsonQuote(f.targetPath) +
                ",\"monitorPath\":" + jsonQuote(f.monitorPath) + ",\"complete\":" + (f.complete ? "true" : "false") +
                '}';
    }
    return text + "]}";
}

NativeRecoveryScope parseRecoveryScope(const Json& value) {
    const auto* object = std::get_if<JsonObject>(&value);
    const auto* foreign = std::get_if<JsonArray>(&jsonMember(&value, "foreign"));
    const Json& session = jsonMember(&value, "session");
    // An exact member count refuses unknown extras. The session range leaves out 0 and 4294967295,
    // the two values matches and validate refuse as well.
    if (object == nullptr || object->size() != 4 || foreign == nullptr || foreign->size() > 64 ||
        !session.isNumber() || !isWholeNumberInRange(std::get<double>(session), 1, 4294967294.0)) {
        scopeInvalid();
    }
    NativeRecoveryScope scope;
    scope.session = static_cast<std::uint32_t>(std::get<double>(session));
    // Only the text is taken here; that it is a SHA-256 in hex is checked by matches and validate.
    scope.logon = jsonString(&jsonMember(&value, "logon"));
    scope.tick = static_cast<std::uint64_t>(readJournalDecimal(jsonMember(&value, "tick"), 1, INT64_MAX));
    for (const Json& element : *foreign) {
        const auto* entry = std::get_if<JsonObject>(&element);
        // All eleven members are read below, so the count leaves no room for an unknown one.
        // Testing the types first means the std::get<bool> further down cannot throw.
        if (entry == nullptr || entry->size() != 11 || !jsonMember(&element, "complete").isBool() ||
            !jsonMember(&element, "sourcePath").isString() || !jsonMember(&element, "targetPath").isString() ||
            !jsonMember(&element, "monitorPath").isString()) {
            scopeInvalid();
        }
        NativeForeignBinding f;
        f.sourceAdapterLow = readScopeUint32(element, "sourceAdapterLow");
        f.targetAdapterLow = readScopeUint32(element, "targetAdapterLow");
        f.source = readScopeUint32(element, "source");
        f.target = readScopeUint32(element, "target");
        f.connector = readScopeUint32(element, "connector");
        f.sourceAdapterHigh = readScopeInt32(element, "sourceAdapterHigh");
        f.targetAdapterHigh = readScopeInt32(element, "targetAdapterHigh");
        f.sourcePath = jsonString(&jsonMember(&element, "sourcePath"));
        f.targetPath = jsonString(&jsonMember(&element, "targetPath"));
        f.monitorPath = jsonString(&jsonMember(&element, "monitorPath"));
        f.complete = std::get<bool>(jsonMember(&element, "complete"));
        scope.foreign.push_back(std::move(f));
    }
    return scope;
}

// Demands a one-to-one fit between the bindings and the active paths not in owned: none missing,
// none left over, none used twice. Incomplete bindings are allowed here, though equivalent will
// later refuse them.
void NativeRecoveryScope::validate(const NativeCcdData& topology, std::span<const NativeDisplayTarget> owned) const {
    auto require = [](bool valid) {
        if (!valid) throw std::runtime_error("native_recovery_scope_invalid");
    };
    require(session != 0 && session != 0xFFFFFFFFu && isSha256Hex(logon) &&
            static_cast<std::int64_t>(tick) > 0 && foreign.size() <= 64);
    // Limits each text to 512 bytes, not characters, and refuses control characters and DEL. Bytes
    // from 128 up pass the loop, as they belong to non-ASCII characters in UTF-8.
    auto soundText = [&](const std::string& text) {
        require(text.size() <= 512);
        for (const unsigned char c : text) require(c >= 32 && c != 127);
        toWide(text);
    };
    std::vector<bool> taken(foreign.size(), false);
    std::size_t counted = 0;
    for (const DisplayConfigPath& p : topology.paths) {
        if ((p.flags & kPathActive) == 0) continue;
        // Ownership goes by target adapter and target id alone; the source driving an owned target
        // does not matter.
        bool ownedPath = false;
        for (const NativeDisplayTarget& t : owned)
            ownedPath = ownedPath || (p.targetInfo.adapterId.LowPart == t.adapterLow &&
                                      p.targetInfo.adapterId.HighPart == t.adapterHigh && p.targetInfo.id == t.target);
        if (ownedPath) continue;
        ++counted;
        std::size_t i = 0;
        while (i < foreign.size() &&
               !(foreign[i].sourceAdapterLow == p.sourceInfo.adapterId.LowPart &&
                 foreign[i].sourceAdapterHigh == p.sourceInfo.adapterId.HighPart && foreign[i].source == p.sourceInfo.id &&
                 foreign[i].targetAdapterLow == p.targetInfo.adapterId.LowPart &&
                 foreign[i].targetAdapterHigh == p.targetInfo.adapterId.HighPart && foreign[i].target == p.targetInfo.id))
            ++i;
        // Fails when no binding fits the path, or when the one that fits was already claimed by an
        // earlier path.
        require(i < foreign.size() && !taken[i]);
        taken[i] = true;
        const NativeForeignBinding& entry = foreign[i];
        soundText(entry.sourcePath);
        soundText(entry.targetPath);
        soundText(entry.monitorPath);
        // The complete flag is a promise that all three paths are known; without it, any of them
        // may be blank.
        require(!entry.complete || (!entry.sourcePath.empty() && !entry.targetPath.empty() && !entry.monitorPath.empty()));
    }
    // Catches bindings without an active path: with two foreign paths and three bindings, counted
    // is 2 and the scope is refused. A duplicate binding ends here too, since the search stops at
    // the first one.
    require(counted == foreign.size());
}

}  // namespace host
