// The "--drive-mount" helper: run in a user's session, as that user, once per request of the
// WebClient mounter. It maps the loopback WebDAV server's shares to drive letters through the
// WebClient redirector, takes such drives away, counts WebDAV drives of other servers, and opens
// a share's window; and it keeps Explorer's labels of its drives (MountPoints2) in step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/json.h"

namespace host::drive {

inline constexpr std::size_t kMountRequestMaxBytes = 16384;
inline constexpr std::size_t kMountMaxShares = 8;
inline constexpr std::size_t kLabelKeysMax = 4096;
inline constexpr int kMapAttemptsPerShare = 4;
inline constexpr char16_t kMountPointsKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2";

// One connected disk resource of the user.
struct NetConnection {
    std::u16string localName;   // "Z:", empty without a local device
    std::optional<std::u16string> remoteName;
    std::optional<std::u16string> provider;
};

// The helper's calls into the user's session.
struct DriveMountAccess {
    std::function<std::uint32_t()> logicalDrives;  // GetLogicalDrives
    // WNetAddConnection2W, not remembered; its result.
    std::function<std::uint32_t(const std::u16string& local, const std::u16string& remote, const std::u16string& provider)>
        addConnection;
    // "Name" of the WebClient network provider; empty when unreadable.
    std::function<std::u16string()> webClientProviderName;
    // WNetOpenEnumW's result (0: opened), then the entries of at most 64 WNetEnumResourceW calls
    // and the result that ended them (259 ERROR_NO_MORE_ITEMS at the end).
    std::function<std::uint32_t(std::vector<NetConnection>& entries, std::uint32_t& endResult)> enumerateConnections;
    // WNetCancelConnection2W, forced; its result.
    std::function<std::uint32_t(const std::u16string& name)> cancelConnection;
    // SHChangeNotify SHCNE_DRIVEADD / SHCNE_DRIVEREMOVED on a drive root.
    std::function<void(bool added, const std::u16string& root)> notifyDrive;
    // Explorer's window on the path: "" or "no_interactive_session", "drive_open_unavailable",
    // "drive_open_unknown".
    std::function<std::string(const std::u16string& path)> openShareInShell;
    // HKCU MountPoints2: the "_LabelFromReg" value of a subkey (created when missing), the
    // subkey's removal, and the first 4096 subkey names (nothing when the key cannot be opened).
    std::function<void(const std::u16string& keyName, const std::u16string& label)> writeLabel;
    std::function<void(const std::u16string& keyName)> deleteLabelKey;
    std::function<std::optional<std::vector<std::u16string>>()> labelKeys;
};

DriveMountAccess platformDriveMountAccess();

// \\localhost@<port>\<token>
std::u16string webDavUncPath(std::uint16_t port, std::string_view token);
// The share token of one of this system's WebDAV paths (any port), else nothing.
std::optional<std::string> parseWebDavUncPath(std::u16string_view path);
// The path with every "\" turned into "#".
std::u16string mountPointsKeyName(std::u16string_view path);
// The share name and " (내 PC)". Throws "Invalid UTF8 text".
std::u16string driveLabelText(std::string_view shareName);
// Deletes the label keys of this system's WebDAV paths; with a set, only those of its tokens;
// never those of the tokens in `kept` (drives still mapped).
void removeStaleLabels(const DriveMountAccess& access, const std::optional<std::set<std::string>>& tokens,
                       const std::set<std::string>& kept = {});

// The WinFsp drives' labels ("##zorvane#" and the token).
std::u16string fsLabelKeyName(std::string_view token);
// Deletes every "##zorvane#Zorvane-" key of exactly 61 characters, compared ignoring case.
void sweepStaleFsLabels(const DriveMountAccess& access);

// One command; the answer without its line feed. Throws "Invalid drive helper command".
std::string handleDriveMountCommand(const Json& request, const DriveMountAccess& access);

// The helper's streams: reads until the end (0 or a failure), writes all bytes at once.
struct DriveMountStreams {
    bool valid = true;
    std::function<std::int64_t(char* buffer, std::size_t size)> readSome;  // <=0 ends
    std::function<bool(const std::string& text)> writeAll;
};
// The exit code: 0 answered, 1 invalid or failed, 2 no streams or a request over 16 384 bytes.
int driveMountHelper(const DriveMountStreams& streams, const DriveMountAccess& access);
// The mode's entry on this process's standard streams.
int driveMountHelper();

}  // namespace host::drive
