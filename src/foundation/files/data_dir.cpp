#include "foundation/files/data_dir.h"

#include "foundation/platform/wine_standins.h"
#include "foundation/text/text.h"

#include <stdexcept>

namespace host {

namespace {

bool isTrustedOwnerSid(std::string_view sid) {
    return sid == kSystemSid || sid == kAdministratorsSid;
}

// Both checks walk the same entries; `anyRight` widens the refused mask to every right.
bool judge(const SecurityFacts& facts, bool anyRight) {
    if (!isTrustedOwnerSid(facts.ownerSid)) return false;
    // A missing DACL grants everyone everything.
    if (!facts.daclPresent) return false;
    for (const AccessEntry& entry : facts.entries) {
        if (!entry.readable) return false;
        if (entry.inheritOnly) continue;
        if (entry.kind == AccessEntry::Kind::ObjectAllow) return false;
        if (entry.kind != AccessEntry::Kind::Allow) continue;
        const std::uint32_t refused = anyRight ? 0xFFFFFFFFu : kTrustWriteMask;
        if ((entry.mask & refused) != 0 && !isTrustedOwnerSid(entry.sid)) return false;
    }
    return true;
}

bool judgeAdministratorControlled(const SecurityFacts& facts) {
    const auto trusted = [](std::string_view sid) { return isTrustedOwnerSid(sid) || sid == kTrustedInstallerSid; };
    if (!trusted(facts.ownerSid) || !facts.daclPresent) return false;
    for (const AccessEntry& entry : facts.entries) {
        if (!entry.readable) return false;
        if (entry.inheritOnly || entry.kind == AccessEntry::Kind::Deny) continue;
        if (entry.kind != AccessEntry::Kind::Allow) return false;
        if ((entry.mask & kAdministratorControlledWriteMask) != 0 && !trusted(entry.sid)) return false;
    }
    return true;
}

const DataDirectoryAccess& platformAccess() {
    static const DataDirectoryAccess access = platformDataDirectoryAccess();
    return access;
}

bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }


// Resolves "." and ".." and repeated separators on the text alone. The prefix (device
// namespace, UNC server and share, drive) is kept as written.
std::u16string normalizeLexically(std::u16string_view input) {
    std::u16string path(input);
    for (char16_t& c : path) {
        if (c == u'/') c = u'\\';
    }
    std::u16string prefix;
    std::size_t pos = 0;
    if (path.rfind(u"\\\\?\\", 0) == 0 || path.rfind(u"\\\\.\\", 0) == 0) {
        prefix = path.substr(0, 4);
        pos = 4;
    } else if (path.rfind(u"\\\\", 0) == 0) {
        // \\server\share belongs to the root.
        std::size_t server = path.find(u'\\', 2);
        std::size_t share = server == std::u16string::npos ? server : path.find(u'\\', server + 1);
        pos = share == std::u16string::npos ? path.size() : share;
        prefix = path.substr(0, pos);
    }
    if (path.size() >= pos + 2 && isAsciiLetter(path[pos]) && path[pos + 1] == u':') {
        prefix += path.substr(pos, 2);
        pos += 2;
    }
    const bool rooted = pos < path.size() && path[pos] == u'\\';
    std::vector<std::u16string> parts;
    std::size_t i = pos;
    while (i <= path.size()) {
        std::size_t next = path.find(u'\\', i);
        if (next == std::u16string::npos) next = path.size();
        std::u16string part = path.substr(i, next - i);
        if (part.empty() || part == u".") {
        } else if (part == u"..") {
            if (!parts.empty() && parts.back() != u"..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(std::move(part));
        }
        i = next + 1;
    }
    std::u16string out = prefix;
    if (rooted) out += u'\\';
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k != 0) out += u'\\';
        out += parts[k];
    }
    return out;
}

constexpr std::uint32_t kFileAllAccess = 0x1F01FF;

bool judgeProtectedDirectory(const SecurityFacts& facts) {
    if (facts.ownerSid != kAdministratorsSid) return false;
    if (!facts.daclPresent || !facts.daclProtected || facts.entries.empty()) return false;
    bool system = false;
    bool administrators = false;
    for (const AccessEntry& entry : facts.entries) {
        if (!entry.readable || entry.kind != AccessEntry::Kind::Allow || entry.inherited) return false;
        if ((entry.mask & kFileAllAccess) != kFileAllAccess) return false;
        if (entry.sid == kSystemSid) {
            system = true;
        } else if (entry.sid == kAdministratorsSid) {
            administrators = true;
        } else {
            return false;
        }
    }
    return system && administrators;
}

}  // namespace

bool securityMeets(const SecurityFacts& facts, AccessPolicy policy) {
    switch (policy) {
        case AccessPolicy::TrustedSystemPath:
            return judge(facts, false);
        case AccessPolicy::PrivateSystemPath:
            return judge(facts, true);
        case AccessPolicy::ProtectedDirectory:
            return judgeProtectedDirectory(facts);
        case AccessPolicy::AdministratorControlled:
            return judgeAdministratorControlled(facts);
    }
    return false;
}

bool securityIsTrusted(const SecurityFacts& facts) { return securityMeets(facts, AccessPolicy::TrustedSystemPath); }

bool securityIsPrivate(const SecurityFacts& facts) { return securityMeets(facts, AccessPolicy::PrivateSystemPath); }

std::filesystem::path programDataDirectory() {
    return platformAccess().knownFolder(KnownFolder::ProgramData);
}

std::filesystem::path programFilesDirectory() {
    return platformAccess().knownFolder(KnownFolder::ProgramFiles);
}

std::filesystem::path hostDataDirectory() { return programDataDirectory() / "Zorvane" / "Host"; }

void ensureProtectedDirectory(const DataDirectoryAccess& access,
                              const std::filesystem::path& directory, bool usersMayRead) {
    const PathState state = access.pathState(directory);
    if (state == PathState::File || state == PathState::ReparsePoint) {
        throw std::runtime_error("Refusing an unsafe host data directory");
    }
    access.createProtectedDirectory(directory, usersMayRead);
    // An existing folder may carry whatever protection someone gave it: reset it every time.
    access.restrictDirectory(directory, usersMayRead);
}

void ensureProtectedDirectory(const std::filesystem::path& directory, bool usersMayRead) {
    ensureProtectedDirectory(platformAccess(), directory, usersMayRead);
}

void ensureHostDataDirectories(const DataDirectoryAccess& access) {
    const std::filesystem::path zorvane = access.knownFolder(KnownFolder::ProgramData) / "Zorvane";
    ensureProtectedDirectory(access, zorvane, true);
    ensureProtectedDirectory(access, zorvane / "Host", true);
    ensureProtectedDirectory(access, zorvane / "Host" / "private", false);
}

void ensureHostDataDirectories() { ensureHostDataDirectories(platformAccess()); }

std::u16string extendedLengthPath(std::u16string_view path) {
    if (path.size() <= 2 || path.rfind(u"\\\\?\\", 0) == 0 || path.rfind(u"\\\\.\\", 0) == 0) {
        return std::u16string(path);
    }
    std::u16string turned(path);
    for (char16_t& c : turned) {
        if (c == u'/') c = u'\\';
    }
    if (turned.rfind(u"\\\\", 0) == 0) return u"\\\\?\\UNC\\" + turned.substr(2);
    if (isAsciiLetter(turned[0]) && turned[1] == u':' && turned[2] == u'\\') {
        return u"\\\\?\\" + turned;
    }
    return turned;
}

bool pathsEqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
    const std::u16string left = normalizeLexically(a);
    const std::u16string right = normalizeLexically(b);
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (foldAsciiCase(left[i]) != foldAsciiCase(right[i])) return false;
    }
    return true;
}

namespace {

// A path's facts read and judged; in the Wine test build, facts Wine made are judged by its stand-in.
bool pathMeets(const std::filesystem::path& path, AccessPolicy policy) {
    try {
        const std::optional<SecurityFacts> facts = platformAccess().readSecurity(path);
        return facts && (securityMeets(*facts, policy) || wineStandInTrustsPath(*facts, policy, path));
    } catch (...) {
        return false;
    }
}

}  // namespace

bool isTrustedSystemPath(const std::filesystem::path& path) { return pathMeets(path, AccessPolicy::TrustedSystemPath); }

bool isProtectedDirectoryPath(const std::filesystem::path& path) {
    try {
        if (platformAccess().pathState(path) != PathState::Directory) return false;
    } catch (...) {
        return false;
    }
    return pathMeets(path, AccessPolicy::ProtectedDirectory);
}

bool isPrivateSystemPath(const std::filesystem::path& path) { return pathMeets(path, AccessPolicy::PrivateSystemPath); }

}  // namespace host
