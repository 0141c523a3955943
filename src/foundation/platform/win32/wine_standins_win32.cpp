// The Wine test build's stand-ins (wine_standins.h), compiled only with ZORVANE_WINE_STANDINS in
// place of wine_standins_off.cpp. Each acts only when ntdll is Wine's.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "foundation/platform/wine_standins.h"
#include "foundation/platform/win32/process_facts.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using WineOutput = int(__cdecl*)(const char*);

HMODULE ntdll() { return ::GetModuleHandleW(L"ntdll.dll"); }

// Worked out on the first call and kept for the life of the process; Wine's ntdll is told by its
// extra export.
bool underWine() {
    static const bool wine = ntdll() != nullptr && ::GetProcAddress(ntdll(), "wine_get_version") != nullptr;
    return wine;
}

// The SID Wine gives every file, key and process of the prefix: this process's token user.
std::string prefixUserSid() {
    const std::vector<std::uint8_t> sid = processUserSid();
    // An empty string stands for a user that could not be read or put into text; the callers take
    // it as a reason to answer no.
    return sid.empty() ? std::string() : sidText(sid.data()).value_or(std::string());
}

const std::string& prefixUser() {
    static const std::string sid = prefixUserSid();
    return sid;
}

constexpr std::array<const char*, static_cast<std::size_t>(WineStandIn::Count)> kNames = {
    "trusted path: the owner and access list Wine makes from the mode bits",
    "LocalSystem: Wine runs every process as its one user",
    "active session: Wine enumerates no sessions",
    "session unlocked: Wine has no WTSSessionInfoEx record",
    "virtual display: Wine has no display driver model",
};

std::array<std::atomic<bool>, static_cast<std::size_t>(WineStandIn::Count)> noted{};

const char* policyName(AccessPolicy policy) {
    switch (policy) {
        case AccessPolicy::TrustedSystemPath:
            return "trusted system path";
        case AccessPolicy::PrivateSystemPath:
            return "private system path";
        case AccessPolicy::ProtectedDirectory:
            return "protected directory";
        case AccessPolicy::AdministratorControlled:
            return "administrator controlled";
    }
    return "?";
}

}  // namespace

bool wineStandInsBuilt() { return true; }

bool wineStandInsActive() { return underWine(); }

void noteWineStandIn(WineStandIn which, std::string_view detail) {
    const auto index = static_cast<std::size_t>(which);
    // The range check comes first, as it guards both arrays. exchange returns the earlier value,
    // so of several threads arriving together just one goes on to write. The flag stays set even
    // when the output function is not found below.
    if (index >= kNames.size() || noted[index].exchange(true)) return;
    // Wine's own writer to the process's standard error, which a GUI program and a service have
    // no handle for; it writes whatever WINEDEBUG says.
    const auto output = reinterpret_cast<WineOutput>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll(), "__wine_dbg_output")));
    if (output == nullptr) return;
    // With process 40 and the detail "session 1" the line ends in "(pid 40, first for session 1)";
    // with an empty detail it ends in "(pid 40)".
    std::string line = "zorvane wine stand-in: ";
    line += kNames[index];
    line += " (pid ";
    line += std::to_string(::GetCurrentProcessId());
    if (!detail.empty()) {
        line += ", first for ";
        line += detail;
    }
    line += ")\n";
    output(line.c_str());
}

namespace {

// Facts Wine made: the owner it gives everything, and no one else may write. That is the
// administrator-controlled judgement with the prefix's user in SYSTEM's place.
bool wineMade(const SecurityFacts& facts) {
    // The test for an empty user matters: without it, a failed lookup would match facts whose
    // owner is empty too.
    if (!underWine() || prefixUser().empty() || facts.ownerSid != prefixUser()) return false;
    SecurityFacts asSystem = facts;
    asSystem.ownerSid = kSystemSid;
    // Entries of other accounts keep their SID in the copy, so their rights are still judged as
    // they stand.
    for (AccessEntry& entry : asSystem.entries) {
        if (entry.sid == prefixUser()) entry.sid = kSystemSid;
    }
    // The same policy applies whichever one the caller's path had failed.
    return securityMeets(asSystem, AccessPolicy::AdministratorControlled);
}

std::string pathText(const std::filesystem::path& path) {
    try {
        // The conversion to narrow characters can throw for a name the code page cannot hold; text
        // meant for a log line must not turn an answer into an exception.
        return path.string();
    } catch (...) {
        return "?";
    }
}

}  // namespace

bool wineStandInTrustsPath(const SecurityFacts& facts, AccessPolicy policy, const std::filesystem::path& path) {
    if (!wineMade(facts)) return false;
    // The policy serves only to word the line; it has no part in the answer.
    noteWineStandIn(WineStandIn::TrustedPath, std::string(policyName(policy)) + " " + pathText(path));
    return true;
}

bool wineStandInTrustsHandle(void* handle, std::string_view what) {
    if (!underWine() || handle == nullptr) return false;
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    // On success the call returns the length without the terminator, so it stays below the buffer
    // size; on a short buffer it returns the size needed, terminator included. A path of 300
    // characters gives 301 at first, the buffer grows to 302, and the second call returns 300.
    if (length >= path.size()) {
        path.resize(length + 1);
        length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    }
    // Zero is a failed call; a length that still does not fit means the path grew between the two
    // calls.
    if (length == 0 || length >= path.size()) return false;
    path.resize(length);
    const std::optional<SecurityFacts> facts = platformDataDirectoryAccess().readSecurity(std::filesystem::path(path));
    if (!facts || !wineMade(*facts)) return false;
    noteWineStandIn(WineStandIn::TrustedPath, std::string(what) + " " + pathText(path));
    return true;
}

bool wineStandInRunsAsLocalSystem(const void* sid) {
    // A SID that yields no text compares unequal to the user's string, so it is turned down as
    // well.
    if (!underWine() || sid == nullptr || prefixUser().empty() || sidText(sid) != prefixUser()) return false;
    noteWineStandIn(WineStandIn::LocalSystem, "");
    return true;
}

std::optional<std::uint32_t> wineStandInActiveSession(std::uint32_t consoleSession, std::size_t enumerated) {
    // One enumerated session is enough for the real list to stand.
    if (!underWine() || enumerated != 0 || consoleSession == 0 || consoleSession == 0xFFFFFFFFu) return std::nullopt;
    noteWineStandIn(WineStandIn::ActiveSession, "console session " + std::to_string(consoleSession));
    return consoleSession;
}

std::optional<bool> wineStandInSessionUnlocked(std::uint32_t sessionId) {
    // WTSGetActiveConsoleSessionId returns 0xFFFFFFFF when no session is attached to the console,
    // so equality alone would accept that value; session 0, which Windows keeps for services, is
    // turned down too.
    if (!underWine() || sessionId != ::WTSGetActiveConsoleSessionId() || sessionId == 0 || sessionId == 0xFFFFFFFFu) {
        return std::nullopt;
    }
    noteWineStandIn(WineStandIn::SessionUnlocked, "session " + std::to_string(sessionId));
    return true;
}

std::optional<DisplayState> wineStandInVirtualDisplay(const DisplayState& helper) {
    if (!underWine() || helper.installed || helper.owned || !helper.monitors.empty() ||
        helper.error != "virtual_display_not_installed") {
        return std::nullopt;
    }
    std::vector<DisplayMonitor> monitors;
    // A lambda must capture nothing to serve as a Windows callback, so the vector travels through
    // the LPARAM.
    const auto collect = [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        MONITORINFOEXW info{};
        info.cbSize = sizeof info;
        // TRUE skips this monitor and carries on; FALSE would end the enumeration and make it
        // count as failed.
        if (!::GetMonitorInfoW(monitor, &info)) return TRUE;
        DisplayMonitor entry;
        entry.displayDeviceName = toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(info.szDevice),
                                                             ::wcsnlen(info.szDevice, CCHDEVICENAME)));
        entry.left = info.rcMonitor.left;
        entry.top = info.rcMonitor.top;
        // The right and bottom edges are exclusive and coordinates may be negative: a monitor from
        // -1920 to 0 is 1920 wide.
        entry.width = static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left);
        entry.height = static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top);
        entry.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
        reinterpret_cast<std::vector<DisplayMonitor>*>(data)->push_back(std::move(entry));
        return TRUE;
    };
    if (!::EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&monitors)) || monitors.empty()) {
        return std::nullopt;
    }
    // This has to come before the cut and the numbering. Monitors A, B and primary P become P, A,
    // B; the cut leaves P and A, which get the ids "0" and "1".
    std::stable_partition(monitors.begin(), monitors.end(), [](const DisplayMonitor& m) { return m.primary; });
    if (monitors.size() > 2) monitors.resize(2);
    DisplayState state;
    state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
    for (std::size_t i = 0; i < monitors.size(); ++i) monitors[i].id = std::to_string(i);
    // The state's own name and bounds repeat the first monitor. They are copied before the move
    // below empties the list's claim to its contents, and front() is valid because an empty list
    // has returned already.
    state.displayDeviceName = monitors.front().displayDeviceName;
    state.left = monitors.front().left;
    state.top = monitors.front().top;
    state.width = monitors.front().width;
    state.height = monitors.front().height;
    state.monitors = std::move(monitors);
    noteWineStandIn(WineStandIn::VirtualDisplay, state.displayDeviceName + " " + std::to_string(state.width) + "x" +
                                                     std::to_string(state.height));
    return state;
}

}  // namespace host
