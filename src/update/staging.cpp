#include "update/staging.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/files/data_dir.h"
#include "foundation/text/text.h"

namespace host {
namespace {

[[noreturn]] void fail() { throw std::runtime_error("installer_verification_failed"); }

char16_t folded(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool startsWithIgnoringCase(const std::u16string& text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (folded(text[i]) != folded(prefix[i])) return false;
    }
    return true;
}

// The name runs to the first "=" from the second character on, so the entries that keep each
// drive's current directory ("=C:=C:\...") keep their leading "=".
std::u16string_view environmentVariableName(const std::u16string& entry) {
    const std::size_t equals = entry.size() > 1 ? entry.find(u'=', 1) : std::u16string::npos;
    return std::u16string_view(entry).substr(0, equals);
}

// CompareStringOrdinal with case ignored: both sides upper-cased unit by unit.
bool nameLess(std::u16string_view a, std::u16string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = folded(a[i]);
        const char16_t y = folded(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

}  // namespace

std::filesystem::path stagingRootDirectory() { return programDataDirectory() / "Zorvane-Updates"; }

std::filesystem::path stagingTempDirectory(const std::filesystem::path& stage) { return stage / "temp"; }

void ensureProtectedStagingDirectory(const StagingAccess& access, const std::filesystem::path& path,
                                     StagingProtection protection) {
    for (int cleared = 0;;) {
        const std::uint32_t error = access.createDirectory(path, protection);
        if (error == 0) {
            if (!access.isProtectedDirectory(path)) fail();
            return;
        }
        if (error != kWindowsAlreadyExists) fail();
        if (access.isProtectedDirectory(path)) return;
        if (!access.removeDirectory(path) && !access.deleteFile(path)) {
            const std::optional<std::string> guid = access.newBracedGuid();
            if (!guid) fail();
            std::filesystem::path aside = path;
            aside += ".untrusted-" + *guid;
            if (!access.moveFile(path, aside)) fail();
        }
        if (++cleared >= 4) fail();
    }
}

std::filesystem::path prepareStagingDirectory(const StagingAccess& access, const std::filesystem::path& root) {
    ensureProtectedStagingDirectory(access, root, StagingProtection::Root);
    if (!access.isProtectedDirectory(root)) fail();
    const std::optional<std::string> guid = access.newBracedGuid();
    if (!guid) fail();
    const std::filesystem::path stage = root / *guid;
    if (access.createDirectory(stage, StagingProtection::Inherited) != 0) fail();
    if (!access.isProtectedDirectory(stage)) fail();
    return stage;
}

std::u16string installerEnvironmentBlock(const std::vector<std::u16string>& environment,
                                         const std::filesystem::path& temp) {
    std::vector<std::u16string> entries;
    for (const std::u16string& entry : environment) {
        if (startsWithIgnoringCase(entry, u"TEMP=") || startsWithIgnoringCase(entry, u"TMP=") ||
            startsWithIgnoringCase(entry, u"ZORVANE_HOST_UPDATE_RESULT_PROTOCOL=")) {
            continue;
        }
        entries.push_back(entry);
    }
    const std::u16string folder = temp.u16string();
    for (const char16_t* name : {u"TEMP=", u"TMP="}) {
        std::u16string entry = name;
        entry += folder;
        entries.push_back(std::move(entry));
    }
    entries.push_back(u"ZORVANE_HOST_UPDATE_RESULT_PROTOCOL=2");
    std::stable_sort(entries.begin(), entries.end(), [](const std::u16string& a, const std::u16string& b) {
        return nameLess(environmentVariableName(a), environmentVariableName(b));
    });
    std::u16string block;
    for (const std::u16string& entry : entries) {
        block += entry;
        block += u'\0';
    }
    block += u'\0';
    return block;
}

std::u16string installerCommandLine(const std::filesystem::path& installer, bool allowDowngrade) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about a chain of additions.
    std::u16string line = u"\"";
    line += installer.u16string();
    line += u"\" /ZorvaneUpdate /ZorvaneService";
    if (allowDowngrade) line += u" /ZorvaneDowngrade";
    return line;
}

bool launchInstaller(const StagingAccess& access, const std::filesystem::path& installer,
                     const std::filesystem::path& stage, bool allowDowngrade) {
    try {
        const std::filesystem::path temp = stagingTempDirectory(stage);
        if (access.createDirectory(temp, StagingProtection::Inherited) != 0) return false;
        if (!access.isProtectedDirectory(temp)) {
            access.removeDirectory(temp);
            return false;
        }
        const std::u16string environment = installerEnvironmentBlock(access.environmentStrings(), temp);
        const std::u16string commandLine = installerCommandLine(installer, allowDowngrade);
        std::uint32_t error = access.createProcess(installer, commandLine, true, environment, stage);
        // The service's job may not allow breakaway.
        if (error == kWindowsAccessDenied) error = access.createProcess(installer, commandLine, false, environment, stage);
        if (error != 0) {
            access.removeDirectory(temp);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

void cleanupStagingPass(const StagingAccess& access, StagingCleanup& cleanup) {
    if (cleanup.paths.empty() || cleanup.passes >= kCleanupPasses) return;
    ++cleanup.passes;
    std::vector<std::filesystem::path> kept;
    for (const std::filesystem::path& path : cleanup.paths) {
        try {
            const StagedPathKind kind = access.kindOf(path);
            if (kind == StagedPathKind::Missing) continue;
            const bool removed = kind == StagedPathKind::Directory ? access.removeDirectory(path) : access.deleteFile(path);
            if (!removed) kept.push_back(path);
        } catch (...) {
            kept.push_back(path);
        }
    }
    cleanup.paths = std::move(kept);
}

}  // namespace host
