#include "print/print_default.h"

#include <mutex>
#include <stdexcept>

#include "foundation/files/protected_file.h"
#include "foundation/text/text.h"
#include "print/print_action.h"
#include "print/spooler_access.h"

namespace host {
namespace {

bool sameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && equalsIgnoringAsciiCase(a, b);
}

std::uint32_t lastErrorOf(const DefaultPrinterSwitch& helper) {
    return helper.access.lastError ? helper.access.lastError() : 0;
}

std::mutex& launcherLock() {
    static std::mutex lock;
    return lock;
}
UserHelperLauncher& installedLauncher() {
    static UserHelperLauncher launch;
    return launch;
}

std::uint32_t wholeMember(const Json& reply, std::string_view key, std::uint32_t fallback) {
    const Json& value = jsonMember(&reply, key);
    if (!value.isNumber()) return fallback;
    const double x = std::get<double>(value);
    if (!(x >= 0) || x > 4294967295.0) return fallback;
    return static_cast<std::uint32_t>(x);
}

// The previous printer a state text names; empty for an unusable state.
std::u16string savedPreviousPrinter(const std::string& state) {
    try {
        const Json parsed = parseControlJson(state);
        const Json& version = jsonMember(&parsed, "v");
        if (!version.isNumber() || std::get<double>(version) != 1) return {};
        std::u16string previous = toWide(jsonString(&jsonMember(&parsed, "previous")));
        return previous.size() > kPrintDefaultNameMaxUnits ? std::u16string() : previous;
    } catch (...) {
        return {};
    }
}

}  // namespace

std::uint32_t switchDefaultPrinter(DefaultPrinterSwitch& helper, const std::string& state, bool recover) {
    const DefaultPrinterAccess& a = helper.access;
    std::u16string previous;
    try {
        const Json parsed = parseControlJson(state);
        const Json& version = jsonMember(&parsed, "v");
        if (!version.isNumber() || std::get<double>(version) != 1) throw std::runtime_error("version");
        previous = toWide(jsonString(&jsonMember(&parsed, "previous")));
        if (previous.size() > kPrintDefaultNameMaxUnits) previous.clear();
    } catch (...) {
        if (a.saveState(std::string())) return kPrintDefaultNotRestored;
        helper.reason = kPrintDefaultStateUnwritable;
        return kPrintDefaultFailed;
    }
    const std::u16string current = a.defaultPrinter();
    std::uint32_t result = kPrintDefaultNotRestored;
    const bool restore = sameName(current, helper.printerName) || (recover && !a.printerExists(helper.printerName));
    if (restore) {
        result = recover ? kPrintDefaultRecovered : kPrintDefaultReleased;
        if (previous.empty() || !a.printerExists(previous)) {
            result = kPrintDefaultNotRestored;
        } else if (!sameName(current, previous) && !a.setDefaultPrinter(previous)) {
            helper.reason = kPrintDefaultRestoreRefused;
            helper.win32 = lastErrorOf(helper);
            return kPrintDefaultFailed;  // the state stays for a later "recover"
        }
    }
    if (!a.saveState(std::string())) {
        helper.reason = kPrintDefaultStateUnwritable;
        return kPrintDefaultFailed;
    }
    return result;
}

std::uint32_t claimDefaultPrinter(DefaultPrinterSwitch& helper) {
    helper.reason = 0;
    helper.win32 = 0;
    try {
        const DefaultPrinterAccess& a = helper.access;
        const std::optional<std::string> state = a.loadState();
        if (!state) {
            helper.reason = kPrintDefaultStateUnreadable;
            return kPrintDefaultFailed;
        }
        if (!state->empty()) {
            // An earlier claim was never released: give its default back first. Until a restore
            // succeeds the saved state names the user's own default, which a new claim must not
            // replace with whatever is the default now.
            const std::u16string original = savedPreviousPrinter(*state);
            const std::uint32_t restored = switchDefaultPrinter(helper, *state, true);
            helper.reason = 0;
            helper.win32 = 0;
            if (restored != kPrintDefaultReleased && restored != kPrintDefaultRecovered && !original.empty() &&
                a.printerExists(original)) {
                if (!a.saveState(*state)) {
                    helper.reason = kPrintDefaultStateUnwritable;
                    return kPrintDefaultFailed;
                }
                if (a.setDefaultPrinter(helper.printerName)) return kPrintDefaultClaimed;
                helper.reason = kPrintDefaultClaimRefused;
                helper.win32 = lastErrorOf(helper);
                return kPrintDefaultFailed;
            }
        }
        const std::u16string current = a.defaultPrinter();
        const std::u16string previous = sameName(current, helper.printerName) ? std::u16string() : current;
        if (!a.saveState(previousDefaultPrinterRecord(previous))) {
            helper.reason = kPrintDefaultStateUnwritable;
            return kPrintDefaultFailed;
        }
        if (a.setDefaultPrinter(helper.printerName)) return kPrintDefaultClaimed;
        const std::uint32_t error = lastErrorOf(helper);
        a.saveState(std::string());
        helper.reason = kPrintDefaultClaimRefused;
        helper.win32 = error;
        return kPrintDefaultFailed;
    } catch (...) {
        helper.reason = kPrintDefaultUnexpected;
        return kPrintDefaultFailed;
    }
}

std::uint32_t releaseDefaultPrinter(DefaultPrinterSwitch& helper, bool recover) {
    helper.reason = 0;
    helper.win32 = 0;
    try {
        if (!helper.access.loadState) throw std::runtime_error("no state reader");
        const std::optional<std::string> state = helper.access.loadState();
        if (!state) {
            helper.reason = kPrintDefaultStateUnreadable;
            return kPrintDefaultFailed;
        }
        if (state->empty()) return kPrintDefaultNothing;
        return switchDefaultPrinter(helper, *state, recover);
    } catch (...) {
        helper.reason = kPrintDefaultUnexpected;
        helper.win32 = 0;
        return kPrintDefaultFailed;
    }
}

int printDefaultMode(const PrintDefaultStreams& streams, const DefaultPrinterAccess& access) {
    if (!streams.valid || !streams.readSome || !streams.writeAll) return 2;
    std::string request;
    char buffer[kPrintDefaultRequestMaxBytes];
    for (;;) {
        const std::int64_t n = streams.readSome(buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        if (request.size() > kPrintDefaultRequestMaxBytes) return 2;
    }
    try {
        const Json parsed = parseControlJson(request);
        const std::string op = jsonString(&jsonMember(&parsed, "op"));
        DefaultPrinterSwitch helper{access, kSessionPrinterDisplayName};
        std::uint32_t code = kPrintDefaultFailed;
        if (op == "claim") code = claimDefaultPrinter(helper);
        else if (op == "release") code = releaseDefaultPrinter(helper, false);
        else if (op == "recover") code = releaseDefaultPrinter(helper, true);
        const std::string reply = "{\"code\":" + std::to_string(code) + ",\"reason\":" + std::to_string(helper.reason) +
                                  ",\"win32\":" + std::to_string(helper.win32) + "}\n";
        return streams.writeAll(reply) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

std::optional<std::string> loadPrintDefaultState() {
    try {
        return readProtectedSmallFile(printDefaultStatePath());
    } catch (...) {
        return std::nullopt;
    }
}

bool savePrintDefaultState(const std::string& text) {
    try {
        return writeProtectedSmallFile(printDefaultStatePath(), text);
    } catch (...) {
        return false;
    }
}

void setUserHelperLauncher(UserHelperLauncher launch) {
    std::lock_guard<std::mutex> lock(launcherLock());
    installedLauncher() = std::move(launch);
}

std::uint32_t runDefaultPrinterHelper(std::uint32_t windowsSessionId, const char* operation,
                                      const UserHelperLauncher& launch) {
    DefaultPrinterResult& kept = threadDefaultPrinterResult();
    kept = {};
    try {
        if (!launch) throw std::runtime_error("user_helper_unavailable");
        const std::string request = std::string("{\"op\":\"") + operation + "\"}";
        const Json reply = launch(windowsSessionId, request, kPrintDefaultHelperTimeoutMs, "--print-default");
        kept.reason = wholeMember(reply, "reason", 0);
        kept.win32 = wholeMember(reply, "win32", 0);
        kept.code = wholeMember(reply, "code", kPrintDefaultFailed);
        return kept.code;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        kept = {};
        kept.code = kPrintDefaultFailed;
        kept.reason = text == "no_interactive_session" ? kPrintDefaultNoSession
                      : text == "drive_helper_failed"  ? kPrintDefaultHelperFailed
                                                       : kPrintDefaultRunFailed;
        return kPrintDefaultFailed;
    } catch (...) {
        kept = {};
        kept.code = kPrintDefaultFailed;
        kept.reason = kPrintDefaultRunFailed;
        return kPrintDefaultFailed;
    }
}

std::uint32_t runDefaultPrinterHelper(std::uint32_t windowsSessionId, const char* operation) {
    UserHelperLauncher launch;
    {
        std::lock_guard<std::mutex> lock(launcherLock());
        launch = installedLauncher();
    }
    return runDefaultPrinterHelper(windowsSessionId, operation, launch);
}

namespace print {
int printDefaultHelper() { return printDefaultMode(); }
}  // namespace print

}  // namespace host
