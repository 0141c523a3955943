// libFuzzer target for the command line of ZorvaneHost and ZorvaneHostTool, which any local user
// can hand the program, and for the enrollment request it reads from standard input. The first
// byte chooses the build (bit 0: the GUI build) and whether the caller is an administrator
// (bit 1); the rest is the arguments after the program path, separated by NUL bytes, then
// optionally a byte 0x01 and standard input. The dispatcher must start at most one mode, hand it
// its arguments as given, start the administrator's modes only for an administrator, give a
// settings window only a usable scale, and answer a process id as a 32-bit wcstol would.
// Fuzz sources: entry.cpp windows_error.cpp json.cpp text.cpp
// Fuzz sources: released_memory.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=70000
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/text.h"
#include "host/entry/entry.h"

namespace {

using namespace host;

// A 32-bit wcstol of base 10 taken as unsigned, from the C library, for ASCII texts.
std::optional<std::uint32_t> libraryProcessId(const std::u16string& text) {
    std::wstring wide;
    for (char16_t c : text) {
        if (c == 0 || c >= 0x80) return std::nullopt;
        wide.push_back(static_cast<wchar_t>(c));
    }
    errno = 0;
    long long value = std::wcstoll(wide.c_str(), nullptr, 10);
    if (value > std::numeric_limits<std::int32_t>::max()) value = std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) value = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const HostBuild build = (data[0] & 1) ? HostBuild::gui : HostBuild::console;
    const bool administrator = (data[0] & 2) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string input;
    if (const std::size_t mark = rest.find('\x01'); mark != std::string_view::npos) {
        input = std::string(rest.substr(mark + 1));
        rest = rest.substr(0, mark);
    }
    std::vector<std::u16string> argv{u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe"};
    std::size_t start = 0;
    while (!rest.empty() && start <= rest.size()) {
        const std::size_t end = std::min(rest.find('\0', start), rest.size());
        const std::optional<std::u16string> arg = tryToWide(rest.substr(start, end - start));
        if (!arg) return 0;  // Windows hands over UTF-16; this input has no such form
        argv.push_back(*arg);
        start = end + 1;
    }

    int calls = 0;
    bool gated = false;
    const auto mode = [&](bool administratorOnly = false) {
        ++calls;
        gated = gated || administratorOnly;
        return 3;
    };
    EntryAccess access;
    access.writeOut = [](std::string_view) {};
    access.writeErr = [](std::string_view) {};
    access.readIn = [&](std::size_t limit) { return input.substr(0, limit); };
    access.showError = [](std::string_view) {};
    access.usePerMonitorDpiAwareness = [] {};
    access.openMediaFoundation = [] { return std::shared_ptr<void>(); };
    access.executablePath = [&] { return argv[0]; };
    access.fileExists = [](const std::u16string&) { return true; };
    access.launchElevated = [&](const ElevatedLaunch&) { return static_cast<std::uint32_t>(mode()) - 3; };
    HostModes modes;
    modes.settingsRpc = [&] { return mode(); };
    modes.autologonStartupRecovery = [&] { return mode(); };
    modes.autologonUpdateJournalCheck = [&] { return mode(); };
    modes.autologonUninstallCleanup = [&](bool) { return mode(); };
    modes.driveMount = [&] { return mode(); };
    modes.driveFs = [&] { return mode(); };
    modes.printDefault = [&] { return mode(); };
    modes.service = [&](const std::u16string&, bool) { mode(); };
    modes.thumbnailCapture = [&] { return mode(); };
    modes.worker = [&](const std::u16string& pipe, std::uint32_t pid) {
        if (argv.size() != 6 || pipe != argv[3]) std::abort();
        if (const std::optional<std::uint32_t> expected = libraryProcessId(argv[5]); expected && *expected != pid)
            std::abort();
        return mode();
    };
    modes.encodeSelfTest = [&](const std::u16string& path, bool, std::uint32_t) {
        if (path != argv[2]) std::abort();
        return static_cast<std::uint32_t>(mode());
    };
    modes.tray = [&](bool) { return mode(); };
    modes.settingsSelfTest = [&](const std::u16string&, double scale) {
        if (std::isnan(scale) || scale < 0 || scale > 2.5) std::abort();
        return mode();
    };
    modes.isAdministrator = [&] { return administrator; };
    modes.enroll = [&](EnrollmentRequest& request) {
        if (request.code.size() > input.size()) std::abort();
        return mode(true);
    };
    modes.migrateCredential = [&] { return mode(true); };
    modes.finalizeCredential = [&] { return mode(true); };
    modes.diagnostics = [&] { return mode(); };
    modes.testServer = [&](const std::u16string& url) {
        if (url != argv[2]) std::abort();
        return mode();
    };
    const int code = dispatchHostCommandLine(argv, build, access, modes);
    if (calls > 1 || (gated && !administrator)) std::abort();
    if (calls == 0 && code != 0 && code != 1) std::abort();
    return 0;
}
