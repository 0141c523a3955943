/*
 * Implements the backend that ensureWinFsp drives, over a table of machine calls that tests can
 * replace. verifyInstaller opens the package, checks it against the pin and its signature, and
 * parks the open file in the object; runInstaller takes it out again and keeps it open while
 * msiexec runs. Both work under one lock, so a check cannot swap the package in the middle of a
 * run. Version, runtime and record calls do not take the lock, and standard exceptions from the
 * table become plain results.
 */
#include "winfsp/winfsp_machine.h"

#include <stdexcept>
#include <utility>

#include "foundation/files/data_dir.h"
#include "foundation/text/text.h"

#ifndef ZORVANE_WINFSP_PACKAGE_SIZE
// A build without the setting gets size 0, which verifyInstaller refuses before it opens anything.
#define ZORVANE_WINFSP_PACKAGE_SIZE 0
#endif
#ifndef ZORVANE_WINFSP_PACKAGE_SHA256
#define ZORVANE_WINFSP_PACKAGE_SHA256 ""
#endif

namespace zorvane::winfsp {

bool versionLess(const WinFspVersion& a, const WinFspVersion& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    return a.build < b.build;
}

// Reads one group per pass and expects a dot or the end after it. "2.1.25156" and "2.1.25156.0"
// both give {2, 1, 25156}, while "2.1", "2.1." and "2.1.25156.1" are invalid.
WinFspVersion parseWinFspVersion(std::string_view text) {
    std::vector<std::uint64_t> groups;
    std::size_t at = 0;
    for (;;) {
        const std::size_t start = at;
        std::uint64_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
            // Tested after each digit, so value is at most 4294967295 before the next
            // multiplication and the 64-bit sum cannot wrap however long the text is.
            if (value > 0xFFFFFFFFull) return {};
            ++at;
        }
        // No digit was read: empty text, a leading or doubled dot, a dot at the end, or another
        // character.
        if (at == start) return {};
        groups.push_back(value);
        if (at == text.size()) break;
        if (text[at] != '.' || groups.size() == 4) return {};
        ++at;
    }
    if (groups.size() < 3 || (groups.size() == 4 && groups[3] != 0)) return {};
    return {static_cast<std::uint32_t>(groups[0]), static_cast<std::uint32_t>(groups[1]),
            static_cast<std::uint32_t>(groups[2]), true};
}

PinnedPackage builtInWinFspPackage() {
    return {static_cast<std::uint64_t>(ZORVANE_WINFSP_PACKAGE_SIZE), ZORVANE_WINFSP_PACKAGE_SHA256};
}

std::u16string winFspDllPathFrom(const std::optional<std::u16string>& installDir) {
    if (!installDir || installDir->empty()) return {};
    std::u16string path = *installDir;
    // back() needs a non-empty string, which the test above ensures. "D:\WinFsp" and "D:\WinFsp\"
    // lead to the same DLL path.
    if (path.back() != u'\\') path += u'\\';
    return path + u"bin\\winfsp-x64.dll";
}

std::u16string msiexecCommandLine(const std::u16string& msiexec, const std::u16string& package,
                                  const std::u16string& log) {
    // The quotes keep paths with spaces in one argument. Windows file names cannot contain a
    // quote, so none is escaped.
    return u"\"" + msiexec + u"\" /i \"" + package + u"\" /qn /norestart REBOOT=ReallySuppress /l*v \"" + log + u"\"";
}

std::optional<std::u16string> privateInstallerLogFolder() {
    try {
        host::ensureHostDataDirectories();
        return (host::hostDataDirectory() / "private").u16string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Machine::Machine() : Machine(platformMachineAccess(), builtInWinFspPackage()) {}

Machine::Machine(MachineAccess access, PinnedPackage pin) : access_(std::move(access)), pin_(std::move(pin)) {}

// Reports the highest readable version among the related products. Only when there are none does
// it fall back to the DLL's version resource.
void Machine::installedVersion(bool& present, WinFspVersion& version) {
    present = false;
    version = {};
    try {
        for (const std::optional<std::string>& text : access_.relatedProductVersions()) {
            present = true;
            if (!text) continue;
            const WinFspVersion parsed = parseWinFspVersion(*text);
            if (parsed.valid && (!version.valid || versionLess(version, parsed))) version = parsed;
        }
        // Listed products settle the matter even if none had a readable version; the DLL is then
        // not consulted.
        if (present) return;
        const std::u16string dll = existingWinFspDll();
        if (dll.empty()) return;
        present = true;
        if (const std::optional<WinFspVersion> fixed = access_.fileVersion(dll)) {
            version = *fixed;
            version.valid = true;
        }
    } catch (const std::exception&) {
        // What was read so far stands.
    }
}

bool Machine::verifyInstaller(const std::u16string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    // A new check replaces whatever was held before, pass or fail.
    verified_.reset();
    verifiedPath_.clear();
    try {
        // An unusable pin is turned down first, so a digest of the wrong length never reaches the
        // comparison.
        if (path.empty() || pin_.size == 0 || pin_.sha256.size() != 64) return false;
        std::optional<HeldFile> file = access_.openHeld(path);
        // The flags come before the size because a folder or link carries no size. Comparing sizes
        // here also avoids hashing a file that cannot match.
        if (!file || file->directory || file->reparsePoint || file->size != pin_.size) return false;
        const std::array<std::uint8_t, 32> digest = host::payload::sha256OfFile(file->blocks, pin_.size);
        // Compared as lower-case text, so a pin written in upper case never matches.
        if (host::lowerHex(digest) != pin_.sha256) return false;
        if (!access_.signatureTrusted(*file, path)) return false;
        // Parked only after each check has passed; this keeps the handle open past the return,
        // until a run or another check takes it.
        verified_ = std::move(file);
        verifiedPath_ = path;
        return true;
    } catch (...) {
        // payload::Failure has no base class; every failure inside the check is a mismatch.
        return false;
    }
}

std::uint32_t Machine::runInstaller(const std::u16string& path) {
    std::lock_guard<std::mutex> guard(lock_);
    // The held package is let go when this run ends, however it ends.
    const std::optional<HeldFile> held = std::exchange(verified_, std::nullopt);
    // The verified state is used up even if the path turns out to differ, so each further
    // runInstaller needs a new verifyInstaller first.
    const std::u16string heldPath = std::exchange(verifiedPath_, std::u16string());
    try {
        if (!held || heldPath != path) return kInstallerNotStarted;
        const std::optional<std::u16string> system = access_.systemDirectory();
        if (!system || system->empty()) return kInstallerNotStarted;
        const std::optional<std::u16string> folder = access_.privateLogFolder();
        if (!folder || folder->empty()) return kInstallerNotStarted;
        const std::u16string msiexec = *system + u"\\msiexec.exe";
        // The random part gives each call its own log; retries within one call reuse the same
        // name.
        const std::u16string log = *folder + u"\\winfsp-install-" + access_.randomName() + u".log";
        const std::u16string commandLine = msiexecCommandLine(msiexec, path, log);
        std::uint32_t result = kInstallerNotStarted;
        // The lock and the held package are kept through all runs and pauses, so another thread's
        // verifyInstaller waits until the last one has ended.
        for (int run = 1; run <= kInstallerRuns; ++run) {
            const std::optional<std::uint32_t> code =
                access_.runProcess(msiexec, commandLine, *system, kInstallerTimeLimitMs);
            // The process did not start at all, which is not retried; only a busy installer is.
            if (!code) return kInstallerNotStarted;
            result = *code;
            if (result != kInstallerBusy || run == kInstallerRuns) break;
            access_.sleep(kInstallerBusyPauseMs);
        }
        // The log is kept for diagnosis unless the install succeeded.
        if (result == 0 || result == 3010) access_.deleteFile(log);
        return result;
    } catch (const std::exception&) {
        return kInstallerNotStarted;
    }
}

std::string Machine::checkRuntime() {
    try {
        const std::u16string dll = existingWinFspDll();
        if (dll.empty()) return "winfsp_dll_missing";
        return access_.checkDll(dll);
    } catch (const std::exception&) {
        return "winfsp_load_failed";
    }
}

void Machine::recordInstall(const std::string& version) {
    try {
        // A version that cannot be converted is recorded as an empty string.
        access_.writeInstallRecord(host::tryToWide(version).value_or(std::u16string()));
    } catch (const std::exception&) {
        // The record is a courtesy; the install stands without it.
    }
}

std::u16string Machine::existingWinFspDll() {
    const std::u16string dll = winFspDllPathFrom(access_.installDir());
    if (dll.empty()) return {};
    const PathKind kind = access_.pathKind(dll);
    // A link to a file is accepted as a DLL; a folder or a missing path gives the empty string.
    return kind == PathKind::File || kind == PathKind::ReparsePoint ? dll : std::u16string();
}

}  // namespace zorvane::winfsp
