#include "drive/helpers/drive_mount.h"

#include <cmath>
#include <stdexcept>

#include "drive/drive_names.h"
#include "foundation/text/text.h"

namespace host::drive {
namespace {

constexpr std::uint32_t kErrorAlreadyAssigned = 85;
constexpr std::uint32_t kErrorDeviceAlreadyRemembered = 1202;
constexpr std::uint32_t kErrorNoMoreItems = 259;
constexpr std::uint32_t kErrorNoNetwork = 1222;
constexpr std::uint32_t kNerrUseNotFound = 2250;
constexpr std::u16string_view kLocalhostPrefix = u"\\\\localhost@";
constexpr std::u16string_view kFsLabelPrefix = u"##zorvane#Zorvane-";
constexpr std::size_t kFsLabelKeyLength = 61;

[[noreturn]] void invalid() { throw std::runtime_error("Invalid drive helper command"); }

std::uint16_t portOf(const Json& request) {
    double port = 0;
    if (!jsonWholeNumberAtMost(&jsonMember(&request, "port"), 65535, port) || port < 1024) invalid();
    return static_cast<std::uint16_t>(port);
}

char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool startsIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
    }
    return true;
}

std::vector<NetConnection> ownConnections(const DriveMountAccess& access) {
    std::vector<NetConnection> entries;
    std::uint32_t end = 0;
    if (access.enumerateConnections(entries, end) != 0) return {};
    std::vector<NetConnection> own;
    for (NetConnection& entry : entries) {
        if (entry.remoteName && parseWebDavUncPath(*entry.remoteName)) own.push_back(std::move(entry));
    }
    return own;
}

bool removeConnection(const DriveMountAccess& access, const NetConnection& connection) {
    const std::u16string& name = connection.localName.empty() ? *connection.remoteName : connection.localName;
    const std::uint32_t result = access.cancelConnection(name);
    if (result == 0 && !connection.localName.empty()) access.notifyDrive(false, connection.localName + u"\\");
    const bool gone = result == 0 || result == kNerrUseNotFound;
    // A drive Windows would not let go keeps its name in Explorer until a later removal or sweep
    // takes both.
    if (gone) access.deleteLabelKey(mountPointsKeyName(*connection.remoteName));
    return gone;
}

std::string mapShares(const Json& request, const DriveMountAccess& access) {
    const std::uint16_t port = portOf(request);
    const Json& shares = jsonMember(&request, "shares");
    if (!shares.isArray() || std::get<JsonArray>(shares).empty() || std::get<JsonArray>(shares).size() > kMountMaxShares) {
        invalid();
    }
    const std::u16string provider = access.webClientProviderName();
    std::set<char16_t> tried;
    std::string results;
    for (const Json& share : std::get<JsonArray>(shares)) {
        const std::string token = jsonString(&jsonMember(&share, "token"));
        const std::string label = jsonString(&jsonMember(&share, "label"));
        if (!isShareToken(token) || !isValidFileName(label, 64)) invalid();
        const std::u16string path = webDavUncPath(port, token);
        const std::u16string key = mountPointsKeyName(path);
        access.writeLabel(key, driveLabelText(label));
        std::uint32_t last = kErrorAlreadyAssigned;
        char16_t letter = 0;  // 0: none chosen in the last pass
        for (int attempt = 0; attempt < kMapAttemptsPerShare &&
                              (last == kErrorAlreadyAssigned || last == kErrorDeviceAlreadyRemembered);
             ++attempt) {
            const std::uint32_t used = access.logicalDrives();
            letter = 0;
            for (char16_t c = u'Z'; c >= u'D'; --c) {
                if ((used & (1u << (c - u'A'))) == 0 && !tried.count(c)) {
                    letter = c;
                    break;
                }
            }
            if (letter == 0) break;
            tried.insert(letter);
            last = access.addConnection(std::u16string(1, letter) + u":", path, provider);
        }
        if (!results.empty()) results += ',';
        if (last == 0 && letter != 0) {
            access.notifyDrive(true, std::u16string(1, letter) + u":\\");
            results += "{\"token\":" + jsonQuote(token) + ",\"letter\":\"" + static_cast<char>(letter) + "\"}";
        } else {
            access.deleteLabelKey(key);
            if (letter != 0) {
                results += "{\"token\":" + jsonQuote(token) + ",\"error\":\"drive_map_failed\",\"win32\":" +
                           std::to_string(last) + "}";
            } else {
                results += "{\"token\":" + jsonQuote(token) + ",\"error\":\"drive_letter_unavailable\",\"win32\":0}";
            }
        }
    }
    return "{\"results\":[" + results + "]}";
}

std::string openShare(const Json& request, const DriveMountAccess& access) {
    if (!request.isObject() || std::get<JsonObject>(request).size() != 3) invalid();
    const std::string token = jsonString(&jsonMember(&request, "token"));
    if (!isShareToken(token)) invalid();
    const std::u16string path = webDavUncPath(portOf(request), token);
    std::string code = "drive_share_unknown";
    for (const NetConnection& connection : ownConnections(access)) {
        if (*connection.remoteName == path) {
            code = access.openShareInShell(path + u"\\");
            break;
        }
    }
    return "{\"error\":" + jsonQuote(code) + "}";
}

// The asked tokens (every one of ours for a sweep) still mapped after a removal, in the order a
// fresh listing gives them; nothing when the connections cannot be listed.
std::optional<std::vector<std::string>> stillMapped(const DriveMountAccess& access,
                                                 const std::optional<std::set<std::string>>& tokens) {
    std::vector<NetConnection> entries;
    std::uint32_t end = 0;
    const std::uint32_t opened = access.enumerateConnections(entries, end);
    if (opened != 0 && opened != kErrorNoNetwork && opened != kNerrUseNotFound) return std::nullopt;
    std::vector<std::string> left;
    for (const NetConnection& entry : entries) {
        if (!entry.remoteName) continue;
        const std::optional<std::string> token = parseWebDavUncPath(*entry.remoteName);
        if (token && (!tokens || tokens->count(*token))) left.push_back(*token);
    }
    return left;
}

// ,"left":[...] for the answer; nothing when the connections could not be listed, which the
// service takes as all of them left.
std::string leftMember(const std::optional<std::vector<std::string>>& left) {
    if (!left) return {};
    std::string list;
    for (const std::string& token : *left) list += (list.empty() ? "" : ",") + jsonQuote(token);
    return ",\"left\":[" + list + "]";
}

std::string removeShares(const Json& request, const DriveMountAccess& access, bool sweep) {
    std::optional<std::set<std::string>> tokens;
    if (!sweep) {
        const Json& list = jsonMember(&request, "tokens");
        if (!list.isArray() || std::get<JsonArray>(list).size() > kMountMaxShares) invalid();
        tokens.emplace();
        for (const Json& t : std::get<JsonArray>(list)) {
            if (!t.isString() || !isShareToken(std::get<std::string>(t))) invalid();
            tokens->insert(std::get<std::string>(t));
        }
    }
    std::uint64_t removed = 0;
    for (const NetConnection& connection : ownConnections(access)) {
        if (tokens && !tokens->count(*parseWebDavUncPath(*connection.remoteName))) continue;
        if (removeConnection(access, connection)) ++removed;
    }
    const std::optional<std::vector<std::string>> left = stillMapped(access, tokens);
    // The labels of drives that are still there stay with them; without a listing nobody can
    // tell which those are, and every label waits for a later removal or sweep.
    if (left) removeStaleLabels(access, tokens, std::set<std::string>(left->begin(), left->end()));
    return "{\"removed\":" + std::to_string(removed) + leftMember(left) + "}";
}

std::string foreignConnections(const DriveMountAccess& access) {
    const std::u16string provider = access.webClientProviderName();
    std::vector<NetConnection> entries;
    std::uint32_t end = 0;
    const std::uint32_t opened = access.enumerateConnections(entries, end);
    std::uint64_t foreign = 0;
    bool unknown = false;
    if (opened != 0) {
        unknown = opened != kErrorNoNetwork && opened != kNerrUseNotFound;
    } else {
        unknown = end != kErrorNoMoreItems && end != 0;
        for (const NetConnection& entry : entries) {
            if (provider.empty() || !entry.provider || !equalsIgnoringAsciiCase(*entry.provider, provider)) continue;
            if (!entry.remoteName || !parseWebDavUncPath(*entry.remoteName)) ++foreign;
        }
    }
    return "{\"foreign\":" + std::to_string(foreign) + ",\"unknown\":" + (unknown ? "true" : "false") + "}";
}

}  // namespace

std::u16string webDavUncPath(std::uint16_t port, std::string_view token) {
    return std::u16string(kLocalhostPrefix) + wideDecimal(port) + u"\\" + toWide(token);
}

std::optional<std::string> parseWebDavUncPath(std::u16string_view path) {
    if (path.size() < 14 || !startsIgnoringCase(path, kLocalhostPrefix)) return std::nullopt;
    const std::size_t slash = path.find(u'\\', kLocalhostPrefix.size());
    if (slash == std::u16string_view::npos) return std::nullopt;
    const std::u16string_view port = path.substr(kLocalhostPrefix.size(), slash - kLocalhostPrefix.size());
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (const char16_t c : port) {
        if (c < u'0' || c > u'9') return std::nullopt;
    }
    try {
        std::string token = toUtf8(path.substr(slash + 1));
        if (!isShareToken(token)) return std::nullopt;
        return token;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::u16string mountPointsKeyName(std::u16string_view path) {
    std::u16string name(path);
    for (char16_t& c : name) {
        if (c == u'\\') c = u'#';
    }
    return name;
}

std::u16string driveLabelText(std::string_view shareName) { return toWide(shareName) + u" (\uB0B4 PC)"; }

void removeStaleLabels(const DriveMountAccess& access, const std::optional<std::set<std::string>>& tokens,
                       const std::set<std::string>& kept) {
    const std::optional<std::vector<std::u16string>> keys = access.labelKeys();
    if (!keys) return;
    std::vector<std::u16string> stale;
    for (std::size_t i = 0; i < keys->size() && i < kLabelKeysMax; ++i) {
        std::u16string path = (*keys)[i];
        for (char16_t& c : path) {
            if (c == u'#') c = u'\\';
        }
        const std::optional<std::string> token = parseWebDavUncPath(path);
        if (token && (!tokens || tokens->count(*token)) && !kept.count(*token)) stale.push_back((*keys)[i]);
    }
    // Removed after the listing, so its order stays valid while it is read.
    for (const std::u16string& key : stale) access.deleteLabelKey(key);
}

std::u16string fsLabelKeyName(std::string_view token) { return u"##zorvane#" + toWide(token); }

void sweepStaleFsLabels(const DriveMountAccess& access) {
    const std::optional<std::vector<std::u16string>> keys = access.labelKeys();
    if (!keys) return;
    std::vector<std::u16string> stale;
    for (std::size_t i = 0; i < keys->size() && i < kLabelKeysMax; ++i) {
        const std::u16string& key = (*keys)[i];
        if (key.size() == kFsLabelKeyLength && startsIgnoringCase(key, kFsLabelPrefix)) stale.push_back(key);
    }
    for (const std::u16string& key : stale) access.deleteLabelKey(key);
}

std::string handleDriveMountCommand(const Json& request, const DriveMountAccess& access) {
    if (!request.isObject()) invalid();
    const Json& op = jsonMember(&request, "op");
    if (!op.isString()) invalid();
    const std::string& name = std::get<std::string>(op);
    if (name == "map") return mapShares(request, access);
    if (name == "open") return openShare(request, access);
    if (name == "unmap") return removeShares(request, access, false);
    if (name == "sweep") return removeShares(request, access, true);
    if (name == "connections") return foreignConnections(access);
    invalid();
}

int driveMountHelper(const DriveMountStreams& streams, const DriveMountAccess& access) {
    if (!streams.valid) return 2;
    std::string request;
    char piece[4096];
    for (;;) {
        const std::int64_t n = streams.readSome(piece, sizeof piece);
        if (n <= 0) break;
        request.append(piece, static_cast<std::size_t>(n));
        if (request.size() > kMountRequestMaxBytes) return 2;
    }
    try {
        const std::string answer = handleDriveMountCommand(parseControlJson(request), access) + "\n";
        return streams.writeAll(answer) ? 0 : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace host::drive
