#include "accounts/console_readiness.h"

#include <stdexcept>

#include "accounts/console_sessions.h"
#include "accounts/local_accounts.h"
#include "accounts/rdp_credentials.h"

#include "display/virtual/display_status.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"

namespace host {

namespace {

bool validSession(std::uint32_t id) { return id != 0 && id != 0xFFFFFFFFu; }

bool wellFormedSid(const SidBytes& sid) { return !sid.empty() && sid.size() <= 68 && sidToText(sid).has_value(); }

}  // namespace

bool sameSourceBinding(const StreamConsoleBinding& a, const StreamConsoleBinding& b) {
    return validSession(a.sessionId) && a.sessionId == b.sessionId && a.authenticationLow == b.authenticationLow &&
           a.authenticationHigh == b.authenticationHigh && !a.userSid.empty() && a.userSid == b.userSid;
}

StreamConsoleBinding entryBinding(const ConsoleSessionEntry& entry) {
    return {entry.sessionId, entry.authenticationIdLow, entry.authenticationIdHigh, entry.userSid};
}

StreamConsoleIdentity lookupStreamConsoleIdentity(std::uint32_t consoleSessionId, const ConsoleSessionApi& api,
                                                  const LocalAccountApi& accounts,
                                                  const std::function<SidBytes()>& accountSid) {
    StreamConsoleIdentity identity;
    try {
        identity.accountSid = accountSid();
    } catch (...) {
        identity.accountSid.clear();
    }
    try {
        bool hasUser = false;
        try {
            identity.consoleUserSid = sessionUserSid(api, accounts, consoleSessionId, hasUser);
            identity.consoleUserResolved = true;
        } catch (const std::exception&) {
            identity.consoleUserSid.clear();
        }
        identity.consoleHasUser = hasUser;

        const std::optional<std::vector<ListedSession>> listed = api.enumerateSessions();
        if (!listed) return identity;
        if (listed->size() > 64) return identity;
        for (const ListedSession& s : *listed) {
            if (s.id == 0 || (s.state != 0 && s.state != 4)) continue;
            ConsoleSessionEntry entry;
            entry.sessionId = s.id;
            entry.connectState = s.state;
            const auto protocol = api.querySession(s.id, SessionInfoClass::clientProtocolType);
            if (!protocol || protocol->empty() || protocol->size() > 8192) {
                identity.sessions.push_back(entry);
                continue;
            }
            if (protocol->size() != 2) {
                identity.sessions.push_back(entry);
                continue;
            }
            entry.protocol = static_cast<std::uint16_t>((*protocol)[0] | (*protocol)[1] << 8);
            std::u16string user;
            try {
                user = querySessionText(api, s.id, SessionInfoClass::userName);
            } catch (const std::exception&) {
                identity.sessions.push_back(entry);
                continue;
            }
            if (user.empty()) continue;
            TokenLogonFacts token;
            try {
                token = api.sessionUserToken(s.id);
            } catch (const std::exception&) {
                identity.sessions.push_back(entry);
                continue;
            }
            if (token.sessionId == s.id && wellFormedSid(token.userSid)) {
                entry.authenticationIdLow = token.authenticationLow;
                entry.authenticationIdHigh = token.authenticationHigh;
                entry.userSid = token.userSid;
                entry.identityKnown = true;
                entry.unlocked = api.sessionUnlocked(s.id);
            }
            identity.sessions.push_back(entry);
        }
        identity.sessionsComplete = true;
    } catch (...) {
        identity.sessionsComplete = false;
    }
    return identity;
}

StreamConsoleIdentity lookupStreamConsoleIdentity(std::uint32_t consoleSessionId) {
    return lookupStreamConsoleIdentity(consoleSessionId, platformConsoleSessionApi(), platformLocalAccountApi(),
                                       [] { return rdpAccountSid(); });
}

WindowsSessionReadiness windowsSessionReadiness(const ConsoleDisplayStatus& status) {
    WindowsSessionReadiness r;
    r.consoleSessionId = status.consoleSessionId;
    auto decide = [&r](const char* reason) {
        r.reason = reason;
        return r;
    };
    const StreamConsoleIdentity& id = status.identity;
    if (!status.nativeProviderEnabled) return decide("native_provider_required");
    if (status.rebootRequired) return decide("reboot_required");
    if (!(status.displayInstalled && status.displayDeviceReady)) return decide("virtual_device_not_ready");
    if (!id.sessionsComplete || id.sessions.size() > 64) return decide("windows_session_unknown");
    const std::uint32_t console = static_cast<std::uint32_t>(status.consoleSessionId);
    for (const ConsoleSessionEntry& e : id.sessions) {
        if (e.sessionId != console || e.connectState != 0 || e.protocol != 0) continue;
        // Only the account's own session counts as ready; anyone else at the console is judged
        // by the account rules below.
        if (id.accountSid.empty() || !e.identityKnown || e.userSid != id.accountSid) break;
        if (!e.unlocked) return decide("windows_session_locked");
        r.binding = entryBinding(e);
        r.ready = true;
        return decide("");
    }
    if (id.accountSid.empty()) return decide("windows_identity_required");
    if (status.consoleSessionId == 0 || status.consoleSessionId == -1) return decide("console_unavailable");
    if (!id.consoleUserResolved) return decide("windows_session_unknown");
    if (id.consoleHasUser && id.consoleUserSid != id.accountSid) return decide("console_in_use");

    int candidates = 0;
    bool active = false, activeRdpSeen = false, disconnectedSeen = false;
    for (const ConsoleSessionEntry& e : id.sessions) {
        if (!validSession(e.sessionId)) continue;
        if (e.protocol == 2 && e.connectState == 0) {
            activeRdpSeen = true;
        } else {
            if (e.connectState == 4) {
                disconnectedSeen = true;
            } else if (e.connectState != 0) {
                continue;
            }
            if ((e.protocol != 0 && e.protocol != 2) || e.connectState == 0) return decide("windows_session_unknown");
        }
        if (!e.identityKnown) return decide("windows_session_unknown");
        if (e.userSid != id.accountSid) continue;
        if (e.sessionId == console) return decide("console_unavailable");
        ++candidates;
        r.binding = entryBinding(e);
        active = e.connectState == 0;
    }
    if (candidates > 1) return decide("windows_session_ambiguous");
    if (candidates == 1) {
        r.eligible = true;
        return decide(active ? "rdp_session_active" : "rdp_session_disconnected");
    }
    return decide(activeRdpSeen || disconnectedSeen ? "windows_identity_mismatch" : "windows_login_required");
}

StreamConsoleBinding currentStreamConsoleBinding(const ConsoleSessionApi& api) {
    std::optional<std::uint32_t> session;
    std::optional<TokenLogonFacts> token;
    try {
        session = api.processSessionId();
        token = api.processToken();
    } catch (...) {
    }
    if (!session || !token || !validSession(*session) || token->sessionId != *session || !wellFormedSid(token->userSid)) {
        throw std::runtime_error("windows_session_unknown");
    }
    return {*session, token->authenticationLow, token->authenticationHigh, token->userSid};
}

StreamConsoleBinding currentStreamConsoleBinding() { return currentStreamConsoleBinding(platformConsoleSessionApi()); }

ConsoleDisplayStatus consoleDisplayStatus(const ConsoleIdentityFunction& identityLookup) {
    ConsoleDisplayStatus status;
    status.nativeProviderEnabled = nativeDisplayModeEnabled();
    if (!status.nativeProviderEnabled) return status;
    const DisplayState display = displayStatus();
    status.displayInstalled = display.installed != 0;
    status.displayDeviceReady = display.deviceReady != 0;
    status.rebootRequired = display.rebootRequired != 0;
    const std::uint32_t console = platformProcessFactsAccess().activeConsoleSessionId();
    status.consoleSessionId = static_cast<std::int32_t>(console);
    if (identityLookup) status.identity = identityLookup(console);
    return status;
}

std::filesystem::path rdpCredentialsPath() { return hostDataDirectory() / "private" / "rdp-credentials.dpapi"; }

}  // namespace host
