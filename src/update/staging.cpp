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

bool isHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// "{" 8-4-4-4-12 hexadecimal digits "}"; the host's own are upper-case, others may not be.
bool isBracedGuidName(std::u16string_view name) {
    if (name.size() != 38 || name.front() != u'{' || name.back() != u'}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? name[i] != u'-' : !isHexDigit(name[i])) return false;
    }
    return true;
}

bool isProgramName(const std::u16string& name) {
    return name.size() > 4 && startsWithIgnoringCase(name.substr(name.size() - 4), u".exe");
}

// Deeper than any installer unpacks; a deeper tree is left rather than walked without end.
constexpr int kSweepDepth = 16;

// Removes the folder and what it holds; false at the first thing that stays, which then keeps
// the folder. The caller has made sure nobody but SYSTEM and Administrators can change it.
bool removeTree(const StagingAccess& access, const std::filesystem::path& folder, int depth) {
    if (depth > kSweepDepth) return false;
    std::optional<std::vector<StagedEntry>> entries = access.listFolder(folder);
    if (!entries) return false;
    // Programs first: one that still runs cannot be deleted, and then nothing beside it goes.
    std::stable_partition(entries->begin(), entries->end(), [](const StagedEntry& entry) {
        return entry.kind == StagedPathKind::Other && isProgramName(entry.name.u16string());
    });
    for (const StagedEntry& entry : *entries) {
        if (entry.kind == StagedPathKind::Directory) continue;
        const std::filesystem::path path = folder / entry.name;
        // A link goes as itself: RemoveDirectoryW takes a junction or a directory link away,
        // DeleteFileW a file link, neither touches the target.
        const bool removed = entry.kind == StagedPathKind::Link
                                 ? access.removeDirectory(path) || access.deleteFile(path)
                                 : access.deleteFile(path);
        if (!removed) return false;
    }
    for (const StagedEntry& entry : *entries) {
        if (entry.kind != StagedPathKind::Directory) continue;
        const std::filesystem::path path = folder / entry.name;
        if (!access.isTrustedDirectory(path) || !removeTree(access, path, depth + 1)) return false;
    }
    return access.removeDirectory(folder);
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
    sweepStagingFolders(access, root, {});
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

std::size_t sweepStagingFolders(const StagingAccess& access, const std::filesystem::path& root,
                                const std::filesystem::path& keep) {
    std::size_t removed = 0;
    try {
        // In a root that others could write into, any entry may be a plant; the next update
        // replaces such a root before it stages anything there.
        if (!access.isProtectedDirectory(root)) return 0;
        const std::optional<std::vector<StagedEntry>> entries = access.listFolder(root);
        if (!entries) return 0;
        for (const StagedEntry& entry : *entries) {
            try {
                if (entry.kind != StagedPathKind::Directory || !isBracedGuidName(entry.name.u16string())) continue;
                const std::filesystem::path stage = root / entry.name;
                if (!keep.empty() && pathsEqualIgnoringCase(stage.u16string(), keep.u16string())) continue;
                if (!access.isProtectedDirectory(stage)) continue;
                if (removeTree(access, stage, 0)) ++removed;
            } catch (...) {
            }
        }
    } catch (...) {
    }
    return removed;
}

std::vector<std::filesystem::path> stagingCleanupPaths(const std::filesystem::path& stage,
                                                       const std::filesystem::path& installerName) {
    return {stage / "result.json", stage / "failure-diagnostic.json", stage / installerName,
            stagingTempDirectory(stage), stage};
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
