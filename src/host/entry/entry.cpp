#include "host/entry/entry.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "transport/credential_store.h"
#include "foundation/crypto/released_memory.h"
#include "display/topology/readiness/display_readiness.h"
#include "foundation/files/data_dir.h"
#include "display/virtual/display_status.h"
#include "foundation/text/json.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "servicecontrol/service_control.h"
#include "settings/machine_settings.h"
#include "ui/service_state_label.h"
#include "foundation/platform/product_version.h"

namespace host {
namespace {

bool isBlank(char16_t c) {
    // The blanks iswspace accepts in the "C" locale.
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Overwrites a byte string in a way the optimiser keeps: the text held a secret.
void zeroBytes(std::string& text) {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
}

std::string scaleText(double scale) {
    std::ostringstream out;
    out << scale;
    return out.str();
}

int runEnrollment(const EntryAccess& access, const HostModes& modes);

}  // namespace

std::uint32_t parseProcessIdArgument(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Windows' long is 32 bits wide: out-of-range values clamp to its limits.
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        any = true;
        if (value <= kMax + 1) value = value * 10 + (text[i] - u'0');
    }
    if (!any) return 0;
    if (negative) value = -value;
    if (value > kMax) value = kMax;
    if (value < kMin) value = kMin;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

double parseScaleArgument(std::u16string_view text) {
    // strtod reads the same forms as wcstod; a character outside ASCII ends the number.
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '\x7f');
    const char* begin = narrow.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    return end == begin ? 0.0 : value;
}

void requireOrThrow(bool condition, const char* message) {
    if (!condition) throw std::runtime_error(message);
}

HostModes hostModes() {
    HostModes m;
    m.settingsRpc = [] { return settingsRpc(); };
    m.autologonStartupRecovery = [] { return autologon::autologonStartupRecoveryMode(); };
    m.autologonUpdateJournalCheck = [] { return autologon::autologonUpdateJournalCheckMode(); };
    m.autologonUninstallCleanup = [](bool confirmed) {
        return autologon::autologonUninstallCleanupMode(confirmed);
    };
    m.driveMount = [] { return drive::driveMountHelper(); };
    m.driveFs = [] { return drive::driveFsHelperEntry(); };
    m.printDefault = [] { return print::printDefaultHelper(); };
    m.service = [](const std::u16string& name, bool qa) { runService(name, qa); };
    m.thumbnailCapture = [] { return thumbnailCaptureHelper(); };
    m.worker = [](const std::u16string& pipe, std::uint32_t pid) {
        return interactiveWorker(pipe, pid);
    };
    m.encodeSelfTest = [](const std::u16string& path, bool capture, std::uint32_t frames) {
        return encodeSelfTest(path, capture, frames);
    };
    m.tray = [](bool selfTest) { return trayMain(selfTest); };
    m.settingsSelfTest = [](const std::u16string& text, double scale) {
        return settingsWindowSelfTest(text, scale);
    };
    m.isAdministrator = [] { return isProcessAdministrator(); };
    m.enroll = [](EnrollmentRequest& request) { return enrollFromRequest(request); };
    m.migrateCredential = [] { return migrateUserCredential(); };
    m.finalizeCredential = [] { return finalizeUserCredential(); };
    m.diagnostics = [] { return hostDiagnostics(); };
    m.testServer = [](const std::u16string& url) { return testBrokerServer(url); };
    return m;
}

namespace {

void requireAdministratorWith(const HostModes& modes) {
    requireOrThrow(modes.isAdministrator(),
                   "Administrator approval is required to change machine settings");
}

// The table of switches, in the order they are compared. The first row that matches decides.
int dispatchRows(const std::vector<std::u16string>& argv, HostBuild build,
                 const EntryAccess& access, const HostModes& modes) {
    const std::size_t argc = argv.size();
    const std::u16string none;
    const std::u16string& first = argc > 1 ? argv[1] : none;
    auto only = [&](std::u16string_view name) { return argc == 2 && first == name; };

    if (only(u"--settings-rpc-stdin")) return modes.settingsRpc();
    if (only(u"--windows-autologon-startup-recovery")) return modes.autologonStartupRecovery();
    if (only(u"--windows-autologon-update-journal-check"))
        return modes.autologonUpdateJournalCheck();
    if (only(u"--windows-autologon-uninstall-cleanup"))
        return modes.autologonUninstallCleanup(false);
    if (argc == 3 && first == u"--windows-autologon-uninstall-cleanup" &&
        argv[2] == u"--confirmed")
        return modes.autologonUninstallCleanup(true);
    if (only(u"--drive-mount")) return modes.driveMount();
    if (only(u"--drive-fs")) return modes.driveFs();
    if (only(u"--print-default")) return modes.printDefault();

    if (argc >= 2 && first == u"--service") {
        std::u16string name = u"ZorvaneHost";
        bool qa = false;
        for (std::size_t i = 2; i < argc; ++i) {
            if (argv[i] == u"--name" && i + 1 < argc) {
                name = argv[++i];
            } else if (argv[i] == u"--qa") {
                qa = true;
            } else {
                throw std::runtime_error("Invalid service argument");
            }
        }
        modes.service(name, qa);
        return 0;
    }

    // Everything below draws windows of its own or hosts capture: per-monitor DPI from here on.
    access.usePerMonitorDpiAwareness();

    if (only(u"--thumbnail-capture")) return modes.thumbnailCapture();

    if (argc == 6 && first == u"--worker" && argv[2] == u"--pipe" &&
        argv[4] == u"--service-pid") {
        const auto scope = access.openMediaFoundation();
        return modes.worker(argv[3], parseProcessIdArgument(argv[5]));
    }

    if (argc == 3 && (first == u"--encode-selftest" || first == u"--capture-selftest")) {
        const std::uint32_t frames =
            modes.encodeSelfTest(argv[2], first == u"--capture-selftest", 60);
        access.writeOut("Encoded " + std::to_string(frames) + " actual software H264 frames.\n");
        return 0;
    }

    if (argc == 2 && (first == u"--tray" || first == u"--tray-selftest"))
        return modes.tray(first == u"--tray-selftest");

    const auto scope = access.openMediaFoundation();

    if ((argc == 3 || argc == 4) && first == u"--settings-selftest") {
        double scale = 0;
        if (argc == 4) {
            scale = parseScaleArgument(argv[3]);
            // NaN passes both range comparisons; it is no scale a window can use.
            if (std::isnan(scale) || scale < 0 || scale > 2.5)
                throw std::runtime_error("Invalid QA layout scale");
        }
        const int result = modes.settingsSelfTest(argv[2], scale);
        access.writeOut(std::string("{\"kind\":\"real-settings-window\",") +
                        "\"testPassedThenEditInvalidated\":" + (result == 0 ? "true" : "false") +
                        ",\"layoutScale\":" + scaleText(scale) +
                        ",\"registrationAttempted\":false,\"rdpChanged\":false}\n");
        return result;
    }

    if (only(u"--enroll-stdin")) return runEnrollment(access, modes);
    if (only(u"--migrate-user-credential")) {
        requireAdministratorWith(modes);
        return modes.migrateCredential();
    }
    if (only(u"--finalize-user-credential")) {
        requireAdministratorWith(modes);
        return modes.finalizeCredential();
    }
    if (only(u"--diagnostics")) return modes.diagnostics();
    if (argc == 3 && first == u"--test-server") return modes.testServer(argv[2]);

    if (build == HostBuild::gui) {
        if (argc < 2 || first == u"--configure") {
            const std::u16string exe = access.executablePath();
            const auto slash = exe.find_last_of(u"\\/");
            const std::u16string directory =
                slash == std::u16string::npos ? std::u16string() : exe.substr(0, slash);
            const std::u16string separator = exe.find(u'\\') != std::u16string::npos ? u"\\" : u"/";
            const std::u16string program = directory + separator + u"ZorvaneHostSettings.exe";
            if (!access.fileExists(program))
                throw std::runtime_error(
                    "Host settings executable is missing. Reinstall the Zorvane host package.");
            const std::uint32_t error =
                access.launchElevated(ElevatedLaunch{program, u"--host-settings", directory});
            if (error == 0) return 0;
            if (error == static_cast<std::uint32_t>(kElevationDeclinedExitCode))
                return kElevationDeclinedExitCode;
            throw WindowsOperationError("Launch administrator host settings", error);
        }
        if (only(u"--help")) {
            access.showUsage(std::string(kHostToolUsage) + "\n");
            return 0;
        }
        throw std::runtime_error("Unknown host argument");
    }

    access.writeOut(std::string(kHostToolUsage) + "\n");
    return argc > 1 && !only(u"--help") ? 1 : 0;
}

int runEnrollment(const EntryAccess& access, const HostModes& modes) {
    requireAdministratorWith(modes);
    // Read no more than the parser accepts (and one byte to tell "too long" from "exact").
    std::string input = access.readIn(kEnrollmentInputLimit + 1);
    Json parsed;
    EnrollmentRequest request;
    struct Wipe {
        std::string& input;
        Json& parsed;
        EnrollmentRequest& request;
        ~Wipe() {
            zeroBytes(input);
            wipeJsonStrings(&parsed);
            zeroBytes(request.code);
        }
    } wipe{input, parsed, request};
    parsed = parseControlJson(input);
    zeroBytes(input);
    request.serverOrigin = toWide(jsonString(&jsonMember(&parsed, "serverOrigin")));
    request.httpConsentOrigin = toWide(jsonString(&jsonMember(&parsed, "httpConsentOrigin")));
    request.code = jsonString(&jsonMember(&parsed, "code"));
    // The request holds its own copy of the code now: the parsed value need not keep one.
    wipeJsonStrings(&parsed);
    return modes.enroll(request);
}

}  // namespace

std::string hostDiagnosticsLine(bool registrationConfigured, const std::u16string& serviceState,
                                bool interactiveSession, bool virtualDisplayReady) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return "{\"version\":\"" + std::string(kProductVersion) + "\",\"machineRegistrationConfigured\":" +
           flag(registrationConfigured) + ",\"service\":" + jsonQuote(toUtf8(serviceState)) +
           ",\"interactiveSession\":" + flag(interactiveSession) +
           ",\"virtualDisplayReady\":" + flag(virtualDisplayReady) + "}\n";
}

int hostDiagnostics() {
    const Json settings = readMachineSettings();
    const Json& desktopId = jsonMember(&settings, "desktopId");
    const bool registered = desktopId.isString() && !std::get<std::string>(desktopId).empty();
    const DisplayState display = displayStatus();
    platformEntryAccess().writeOut(hostDiagnosticsLine(registered, serviceStateText(),
                                                       isSessionUnlocked(activeUserSessionId()),
                                                       virtualDisplayReady(display)));
    return 0;
}

namespace {

void writeLine(const std::string& line) { platformEntryAccess().writeOut(line + "\n"); }

bool sameRegistration(const Credentials& a, const Credentials& b) {
    return a.origin == b.origin && a.hostId == b.hostId && a.token == b.token &&
           a.desktopId == b.desktopId;
}

struct WipedCredentials {
    Credentials value;
    ~WipedCredentials() { wipeCredentials(value); }
};

}  // namespace

int migrateUserCredential() {
    ensureHostDataDirectories();
    WipedCredentials machine;
    std::error_code error;
    if (std::filesystem::exists(credentialPath(), error)) {
        // A damaged or badly protected machine file ends the command with its error.
        loadHostCredential(machine.value);
        writeLine("Machine registration already exists; no credential replaced.");
        return 0;
    }
    WipedCredentials legacy;
    bool found = false;
    {
        UserCredentialScope user;
        found = loadHostCredential(legacy.value);
    }
    if (!found) {
        writeLine("No registration exists in this administrator profile. If a different user "
                  "installed the old host, register the VM again in the settings app.");
        return 0;
    }
    saveHostCredential(legacy.value);
    saveMachineSettings(legacy.value);
    writeLine("Migrated existing registration to machine-protected service storage.");
    return 0;
}

int finalizeUserCredential() {
    WipedCredentials machine;
    if (!loadHostCredential(machine.value)) {
        writeLine("No machine registration cleanup required.");
        return 0;
    }
    UserCredentialScope user;
    WipedCredentials legacy;
    if (!loadHostCredential(legacy.value)) {
        writeLine("No legacy registration cleanup required.");
        return 0;
    }
    if (!sameRegistration(machine.value, legacy.value)) {
        writeLine("Different legacy registration retained.");
        return 0;
    }
    // Throws std::filesystem::filesystem_error naming "remove" and the path.
    std::filesystem::remove(credentialPath());
    writeLine("Verified duplicate legacy registration removed after service start.");
    return 0;
}

void requireAdministrator() {
    requireOrThrow(isProcessAdministrator(),
                   "Administrator approval is required to change machine settings");
}

int dispatchHostCommandLine(const std::vector<std::u16string>& argv, HostBuild build,
                            const EntryAccess& access, const HostModes& modes) {
    // The service, the workers and the tool hold the host token, the settings program and the
    // service RDP passwords: no block any of them frees keeps one.
    zeroReleasedMemoryFromNowOn();
    try {
        return dispatchRows(argv, build, access, modes);
    } catch (const std::exception& failure) {
        const char* text = failure.what();
        try {
            access.writeErr(std::string(text) + "\n");
            if (build == HostBuild::gui) access.showError(text);
        } catch (...) {
            // Nowhere left to report to; the exit code still tells.
        }
        return 1;
    }
}

int dispatchHostCommandLine(int argc, const char16_t* const* argv, HostBuild build) {
    const EntryAccess access = platformEntryAccess();
    std::vector<std::u16string> args;
    try {
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    } catch (const std::exception& failure) {
        access.writeErr(std::string(failure.what()) + "\n");
        if (build == HostBuild::gui) access.showError(failure.what());
        return 1;
    }
    return dispatchHostCommandLine(args, build, access, hostModes());
}

}  // namespace host
