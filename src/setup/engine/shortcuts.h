// The host's two shell shortcuts, written for the install script ("shortcut-v1"): the settings
// shortcut on the public desktop and the tray shortcut in the common startup folder. A shortcut
// of the same name that points elsewhere is never replaced, one that asks for elevation loses
// that mark, and the file is replaced atomically. Also the start of a program as the desktop
// user through the shell, which the tray relaunch uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/crypto/crypto.h"
#include "setup/engine/payload_engine.h"
#include "setup/engine/payload_files.h"

namespace host::setup {

inline constexpr std::uint32_t kShellLinkRunAsUser = 0x2000;  // SLDF_RUNAS_USER

// A shell link object (IShellLinkW with IPersistStream and IShellLinkDataList on Windows; a
// recording of the same properties on Linux).
class ShellLink {
public:
    virtual ~ShellLink() = default;
    // IPersistStream::Load from the bytes of an existing shortcut file.
    virtual bool load(std::string_view bytes) = 0;
    // IShellLinkW::GetPath; nothing when it fails.
    virtual std::optional<std::u16string> targetPath() = 0;
    virtual bool setTargetPath(const std::u16string& path) = 0;
    virtual bool setArguments(const std::u16string& arguments) = 0;
    virtual bool setWorkingDirectory(const std::u16string& folder) = 0;
    virtual bool setDescription(const std::u16string& text) = 0;
    virtual bool setIconLocation(const std::u16string& path, int index) = 0;
    // IShellLinkDataList::GetFlags; nothing when the interface or the flags are unavailable.
    virtual std::optional<std::uint32_t> flags() = 0;
    virtual bool setFlags(std::uint32_t flags) = 0;
    // IPersistStream::Save into memory; nothing on failure.
    virtual std::optional<std::string> save() = 0;
};

enum class ShellNotice { Created, Updated };

struct ShortcutAccess {
    // A new shell link object; null when it cannot be made.
    std::function<std::unique_ptr<ShellLink>()> createLink;
    // SHChangeNotify (SHCNE_CREATE or SHCNE_UPDATEITEM, SHCNF_PATHW).
    std::function<void(const std::filesystem::path& link, ShellNotice)> notify;
    // COM for this thread (apartment-threaded); the returned object uninitialises it.
    std::function<std::shared_ptr<void>()> initializeCom;
    // IShellDispatch2::ShellExecute of the desktop shell; false when any step fails.
    std::function<bool(const std::filesystem::path& program, const std::u16string& arguments,
                       const std::filesystem::path& folder)>
        shellExecuteAsDesktopUser;
};

ShortcutAccess platformShortcutAccess();

struct ShortcutSpec {
    std::filesystem::path linkPath;
    std::filesystem::path ownerFolder;
    std::filesystem::path targetPath;
    std::u16string arguments;
    std::filesystem::path workingFolder;
    std::u16string description;
    std::filesystem::path iconPath;
};

struct ShortcutResult {
    bool ok = false;
    std::string error;
    bool existed = false;
};

// Never throws.
ShortcutResult writeShortcut(const ShortcutSpec& spec, const ShortcutAccess& shell, const PayloadFileAccess& files,
                             const CryptoAccess& crypto);
// The bytes of an existing shortcut file, nothing when there is none; throws payload::Failure.
std::optional<std::string> readShortcutFile(const PayloadFileAccess& files, const std::filesystem::path& path);
// Through a temporary sibling and one replacing move; throws payload::Failure.
void replaceFileAtomically(const PayloadFileAccess& files, const CryptoAccess& crypto, const std::filesystem::path& path,
                           std::string_view bytes);
// The full path of `path` lies inside `folder` (ignoring case).
bool isPathInside(const std::filesystem::path& path, const std::filesystem::path& folder);

bool launchThroughDesktopShell(const ShortcutAccess& shell, const std::filesystem::path& program,
                               const std::u16string& arguments, const std::filesystem::path& folder);

// The "shortcut-v1" requests of one script run.
class ShortcutWriter {
public:
    ShortcutWriter(const SetupPaths& paths, ShortcutAccess shell, PayloadFileAccess files, const CryptoAccess& crypto)
        : paths_(paths), shell_(std::move(shell)), files_(std::move(files)), crypto_(crypto) {}
    // The reply line for a request of this kind and version.
    std::string placeShortcut(std::string_view kind, std::string_view version);

private:
    SetupPaths paths_;
    ShortcutAccess shell_;
    PayloadFileAccess files_;
    const CryptoAccess& crypto_;
};

}  // namespace host::setup
