#include "host/bridge/session/session_identity.h"

#include <charconv>
#include <stdexcept>

#include "foundation/text/json.h"
#include "host/bridge/reports/console_reasons.h"

namespace host {

bool isWellFormedSid(const std::vector<std::uint8_t>& sid) {
    if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15) return false;
    return sid.size() == 8u + 4u * sid[1];
}

std::optional<std::string> sidToText(const std::vector<std::uint8_t>& sid) {
    if (!isWellFormedSid(sid)) return std::nullopt;
    std::uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[static_cast<std::size_t>(i)];
    std::string text = "S-1-";
    if (authority >= (std::uint64_t{1} << 32)) {
        // Large authorities are written in hexadecimal, as Windows does.
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (int shift = 44; shift >= 0; shift -= 4) hex += digits[(authority >> shift) & 0xF];
        text += "0x";
        text += hex;
    } else {
        text += std::to_string(authority);
    }
    for (std::size_t i = 0; i < sid[1]; ++i) {
        const std::size_t at = 8 + 4 * i;
        const std::uint32_t sub = std::uint32_t{sid[at]} | std::uint32_t{sid[at + 1]} << 8 |
                                  std::uint32_t{sid[at + 2]} << 16 | std::uint32_t{sid[at + 3]} << 24;
        text += '-';
        text += std::to_string(sub);
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> sidFromText(const std::string& text) {
    if (text.rfind("S-1-", 0) != 0) return std::nullopt;
    std::vector<std::uint64_t> parts;
    std::size_t at = 4;
    while (true) {
        const std::size_t dash = text.find('-', at);
        const std::string_view part(text.data() + at, (dash == std::string::npos ? text.size() : dash) - at);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dash == std::string::npos) break;
        at = dash + 1;
    }
    if (parts.size() < 2 || parts.size() > 16 || parts[0] >= (std::uint64_t{1} << 48)) return std::nullopt;
    std::vector<std::uint8_t> sid(8 + 4 * (parts.size() - 1));
    sid[0] = 1;
    sid[1] = static_cast<std::uint8_t>(parts.size() - 1);
    for (int i = 0; i < 6; ++i) sid[static_cast<std::size_t>(2 + i)] = static_cast<std::uint8_t>(parts[0] >> (40 - 8 * i));
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] > 0xFFFFFFFFu) return std::nullopt;
        for (int b = 0; b < 4; ++b) sid[8 + 4 * (i - 1) + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(parts[i] >> (8 * b));
    }
    return sid;
}

bool isLocalSystemSid(const std::vector<std::uint8_t>& sid) {
    static const std::vector<std::uint8_t> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    return sid == system;
}

std::string sessionIdentityJson(const WindowsSessionIdentity& identity) {
    const std::optional<std::string> sid = sidToText(identity.userSid);
    if (identity.sessionId == 0 || identity.sessionId == 0xFFFFFFFFu || !sid) {
        throw std::runtime_error("windows_session_unknown");
    }
    return "{\"sessionId\":" + std::to_string(identity.sessionId) +
           ",\"authenticationLow\":" + std::to_string(identity.authenticationLow) +
           ",\"authenticationHigh\":" + std::to_string(identity.authenticationHigh) + ",\"userSid\":" + jsonQuote(*sid) +
           "}";
}

WindowsSessionIdentity tokenSessionIdentity(const TokenIdentityFacts& facts, std::uint32_t sessionId) {
    const auto unknown = [] { return std::runtime_error("windows_session_unknown"); };
    if (sessionId == 0 || sessionId == 0xFFFFFFFFu || facts.sessionId != sessionId) throw unknown();
    if (!facts.authenticationLow || !facts.authenticationHigh) throw unknown();
    if (facts.userInformationBytes < 1 || facts.userInformationBytes > 8192 || !facts.userSid) throw unknown();
    const std::vector<std::uint8_t>& sid = *facts.userSid;
    if (sid.empty() || sid.size() > 68 || !isWellFormedSid(sid)) throw unknown();
    WindowsSessionIdentity identity;
    identity.sessionId = sessionId;
    identity.authenticationLow = *facts.authenticationLow;
    identity.authenticationHigh = *facts.authenticationHigh;
    identity.userSid = sid;
    return identity;
}

WindowsSessionIdentity tokenSessionIdentity(std::intptr_t token, std::uint32_t sessionId) {
    return tokenSessionIdentity(readTokenIdentityFacts(token), sessionId);
}

std::string consoleReadinessJson(const ConsoleDisplayStatus& snapshot) {
    const StreamConsoleIdentity& identity = snapshot.identity;
    if (identity.sessions.size() > 64) throw std::runtime_error("windows_session_unknown");
    std::uint32_t activeRdp = 0, disconnectedRdp = 0, disconnectedConsole = 0, unknown = 0, locked = 0;
    for (const ConsoleSessionEntry& e : identity.sessions) {
        const bool rdp = e.protocol == 2, console = e.protocol == 0;
        const bool active = e.connectState == 0, disconnected = e.connectState == 4;
        if (rdp && active) ++activeRdp;
        if (rdp && disconnected) ++disconnectedRdp;
        if (console && disconnected) ++disconnectedConsole;
        if (!e.identityKnown || !(rdp || console) || !(active || disconnected)) ++unknown;
        if (e.identityKnown && !e.unlocked) ++locked;
    }
    const WindowsSessionReadiness readiness = windowsSessionReadiness(snapshot);
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string text = "{\"reason\":" + jsonQuote(readiness.reason.empty() ? "" : knownConsoleReason(readiness.reason));
    text += std::string(",\"ready\":") + flag(readiness.ready);
    text += std::string(",\"eligible\":") + flag(readiness.eligible);
    text += std::string(",\"complete\":") + flag(identity.sessionsComplete);
    text += std::string(",\"configuredIdentity\":") + flag(!identity.accountSid.empty());
    text += std::string(",\"consoleIdentityKnown\":") + flag(identity.consoleUserResolved);
    text += std::string(",\"consoleOccupied\":") + flag(identity.consoleHasUser);
    text += ",\"activeRdpSessions\":" + std::to_string(activeRdp);
    text += ",\"disconnectedRdpSessions\":" + std::to_string(disconnectedRdp);
    text += ",\"disconnectedConsoleSessions\":" + std::to_string(disconnectedConsole);
    text += ",\"unknownSessions\":" + std::to_string(unknown);
    text += ",\"lockedSessions\":" + std::to_string(locked) + "}";
    return text;
}

}  // namespace host
