/*
 * Implements two fakes at different levels: FakeBackend replaces the whole Backend, while
 * FakeMachine supplies the table of system operations beneath a real Machine. The table's
 * callbacks capture the FakeMachine by pointer and read its fields when called, so it must outlive
 * the table and stay at the same address.
 */
#include "winfsp/winfsp_testing.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>


namespace zorvane::winfsp {

// A successful run does not change this answer; only checkRuntime switches afterwards.
void FakeBackend::installedVersion(bool& outPresent, WinFspVersion& outVersion) {
    calls.push_back("installedVersion");
    outPresent = present;
    outVersion = version;
}

bool FakeBackend::verifyInstaller(const std::u16string&) {
    calls.push_back("verify");
    return packageMatches;
}

std::uint32_t FakeBackend::runInstaller(const std::u16string&) {
    calls.push_back("run");
    std::uint32_t result = 0;
    if (!installerResults.empty()) {
        result = installerResults.front();
        installerResults.pop_front();
    }
    // Stays set once reached: with results 1618 then 0, the first run leaves it false and the
    // second sets it, and a later failure does not clear it.
    if (result == 0 || result == 3010) installed_ = true;
    return result;
}

std::string FakeBackend::checkRuntime() {
    calls.push_back("checkRuntime");
    return installed_ ? runtimeAfterInstall : runtime;
}

void FakeBackend::recordInstall(const std::string& recorded) { calls.push_back("record:" + recorded); }

bool FakeMachine::swapPackage(const std::string& bytes) {
    if (held > 0) return false;
    package = bytes;
    return true;
}

MachineAccess FakeMachine::access() {
    MachineAccess a;
    a.relatedProductVersions = [this] { return products; };
    a.installDir = [this] { return installDir; };
    a.pathKind = [this](const std::u16string&) { return dllKind; };
    a.fileVersion = [this](const std::u16string&) { return dllVersion; };
    a.openHeld = [this](const std::u16string& path) -> std::optional<HeldFile> {
        if (path != packagePath) return std::nullopt;
        HeldFile file;
        ++held;
        // The deleter frees nothing; it only lowers the count. Copies of one HeldFile share this
        // owner, so the count drops when the last copy goes.
        file.owner = std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { --held; });
        file.directory = packageIsDirectory;
        file.reparsePoint = packageIsLink;
        file.size = package.size();
        // Shared by rewind and read, and separate for each open.
        auto position = std::make_shared<std::size_t>(0);
        file.blocks.rewind = [position] {
            *position = 0;
            return true;
        };
        file.blocks.read = [this, position](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
            ++reads;
            // For "abc" and a two-byte buffer, successive reads return 2, 1 and then 0 at the end.
            const std::size_t n = std::min(buffer.size(), package.size() - std::min(*position, package.size()));
            std::memcpy(buffer.data(), package.data() + *position, n);
            *position += n;
            return n;
        };
        return file;
    };
    a.signatureTrusted = [this](const HeldFile&, const std::u16string&) { return signatureTrusted; };
    a.systemDirectory = [] { return std::optional<std::u16string>(u"C:\\Windows\\system32"); };
    a.privateLogFolder = [this] { return logFolder; };
    a.randomName = [] { return std::u16string(u"0123456789abcdef0123456789abcdef"); };
    a.runProcess = [this](const std::u16string& application, const std::u16string& commandLine,
                          const std::u16string& directory, std::uint32_t limitMs) -> std::optional<std::uint32_t> {
        // A wrong program, directory or time limit looks like a process that did not start and
        // leaves no command line behind.
        if (application != u"C:\\Windows\\system32\\msiexec.exe" || directory != u"C:\\Windows\\system32" ||
            limitMs != kInstallerTimeLimitMs) {
            return std::nullopt;
        }
        commandLines.push_back(commandLine);
        if (held > 0) ++heldDuringRuns;
        installedBytes = package;
        std::uint32_t result = 0;
        if (!msiexecResults.empty()) {
            result = msiexecResults.front();
            msiexecResults.pop_front();
        }
        // Tested after the command line is recorded, so a start that fails still counts as an
        // attempt.
        if (result == 0xFFFFFFFEu) return std::nullopt;
        return result;
    };
    a.sleep = [this](std::uint32_t ms) { pauses.push_back(ms); };
    a.deleteFile = [this](const std::u16string& path) { deleted.push_back(path); };
    a.checkDll = [this](const std::u16string&) { return dllCheck; };
    a.writeInstallRecord = [this](const std::u16string& version) { records.push_back(version); };
    return a;
}

}  // namespace zorvane::winfsp
