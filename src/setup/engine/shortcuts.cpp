/*
 * Creates and replaces the host's shortcut files and starts programs through the desktop shell.
 * ShortcutWriter::placeShortcut() checks the request and fills a ShortcutSpec, writeShortcut()
 * edits the link in memory, and replaceFileAtomically() puts the saved bytes in place. Inside, a
 * failure is a thrown Failure with a code; writeShortcut() catches it and returns it in its
 * result, which becomes the reply. An existing link is read first, and one that points outside the
 * owner folder is left alone.
 */
#include "setup/engine/shortcuts.h"

#include "foundation/text/text.h"

namespace host::setup {

namespace fs = std::filesystem;
using payload::Failure;

namespace {

// Applies to reading and to writing, so a link saved here is not too large to be read by the next
// run.
constexpr std::size_t kMaxShortcutBytes = 1048576;

}  // namespace

// Nothing means that no file exists; an empty file gives an empty string. Other trouble throws, so
// the caller does not take an unreadable link for a missing one.
std::optional<std::string> readShortcutFile(const PayloadFileAccess& files, const fs::path& path) {
    Opened opened = files.open(path, OpenPurpose::ReadShared);
    if (!opened.handle) {
        if (opened.error == OpenError::NotFound) return std::nullopt;
        throw Failure{"shortcut_unsafe"};
    }
    // Asked of the open handle, not of the path, so the answer is about the very file that is read
    // below.
    const AttributeTag tag = attributeTagOf(*opened.handle);
    if (tag.directory || tag.reparsePoint) throw Failure{"shortcut_unsafe"};
    const std::optional<std::uint64_t> size = opened.handle->size();
    // Checked before the size is used for the allocation.
    if (!size || *size > kMaxShortcutBytes) throw Failure{"shortcut_unreadable"};
    std::string bytes(static_cast<std::size_t>(*size), '\0');
    if (!bytes.empty()) {
        const std::optional<std::size_t> got = opened.handle->read(
            std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        // A short read is a failure too; otherwise the rest of the string would be zero bytes.
        if (!got || *got != bytes.size()) throw Failure{"shortcut_unreadable"};
    }
    return bytes;
}

// The new bytes go to a temporary file beside the target and are flushed before the move, so a
// failed write leaves the old file untouched. The random tag keeps runs from meeting on one
// temporary name.
void replaceFileAtomically(const PayloadFileAccess& files, const CryptoAccess& crypto, const fs::path& path,
                           std::string_view bytes) {
    const fs::path temporary = withSuffix(path, u"." + randomHexTag(crypto) + u".zorvane-new");
    {
        // The handle lives in this inner block so that it is closed before the file is moved.
        Opened created = files.open(temporary, OpenPurpose::CreateNewWrite);
        if (!created.handle) throw Failure{"shortcut_write_failed"};
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (!created.handle->write(data) || !created.handle->flush()) {
            deleteByHandle(*created.handle);
            throw Failure{"shortcut_write_failed"};
        }
    }
    if (!files.moveReplacing(temporary, path)) {
        files.deleteFileByName(temporary);
        throw Failure{"shortcut_write_failed"};
    }
}

// Compares text, without regard to case, after "." and ".." are folded; links on disk are not
// followed. The folder is used as given, so it should already be absolute and normal.
bool isPathInside(const fs::path& path, const fs::path& folder) {
    std::error_code error;
    const fs::path full = fs::absolute(path, error).lexically_normal();
    if (error) return false;
    const std::u16string text = ordinalUpperCase(full.u16string());
    // Joining "" adds a closing separator, so that "Host2\a.exe" does not count as inside "Host".
    // The folder itself is not inside either, as the path must be longer than the prefix.
    const std::u16string prefix = ordinalUpperCase((folder / "").u16string());
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

ShortcutResult writeShortcut(const ShortcutSpec& spec, const ShortcutAccess& shell, const PayloadFileAccess& files,
                             const CryptoAccess& crypto) {
    ShortcutResult result;
    // Declared before the link so that it is destroyed after it: COM must stay initialized while
    // the link object lives.
    const std::shared_ptr<void> com = shell.initializeCom ? shell.initializeCom() : nullptr;
    try {
        const fs::path::string_type& linkText = spec.linkPath.native();
        if (!files.isCanonicalDrivePath(spec.linkPath) || !files.isCanonicalDrivePath(spec.ownerFolder) ||
            linkText.find(fs::path::preferred_separator) == fs::path::string_type::npos)
            throw Failure{"shortcut_unavailable"};
        const PathAttributes folder = files.attributes(parentPathText(spec.linkPath));
        if (folder.error != OpenError::None || !folder.directory) throw Failure{"shortcut_folder_missing"};
        if (folder.reparsePoint) throw Failure{"shortcut_unsafe"};
        if (!isRegularFile(files, spec.targetPath) || !isRegularFile(files, spec.iconPath))
            throw Failure{"shortcut_target_missing"};
        const std::unique_ptr<ShellLink> link = shell.createLink ? shell.createLink() : nullptr;
        if (!link) throw Failure{"shortcut_unavailable"};
        if (const std::optional<std::string> existing = readShortcutFile(files, spec.linkPath)) {
            result.existed = true;
            if (!link->load(*existing)) throw Failure{"shortcut_unreadable"};
            const std::optional<std::u16string> target = link->targetPath();
            // A link without a target, or with an empty one, is not treated as foreign and gets
            // overwritten.
            if (target && !target->empty() && !isPathInside(fs::path(*target), spec.ownerFolder))
                throw Failure{"shortcut_foreign"};
        }
        if (!link->setTargetPath(spec.targetPath.u16string()) || !link->setArguments(spec.arguments) ||
            !link->setWorkingDirectory(spec.workingFolder.u16string()) || !link->setDescription(spec.description) ||
            !link->setIconLocation(spec.iconPath.u16string(), 0))
            throw Failure{"shortcut_write_failed"};
        // A loaded link may carry the run-as-user bit; that bit alone is cleared and the others
        // stay. If the flags cannot be read, this step is skipped.
        if (const std::optional<std::uint32_t> flags = link->flags(); flags && (*flags & kShellLinkRunAsUser) != 0) {
            if (!link->setFlags(*flags & ~kShellLinkRunAsUser)) throw Failure{"shortcut_write_failed"};
        }
        const std::optional<std::string> bytes = link->save();
        if (!bytes || bytes->empty() || bytes->size() > kMaxShortcutBytes) throw Failure{"shortcut_write_failed"};
        replaceFileAtomically(files, crypto, spec.linkPath, *bytes);
        // Comes after the move, so the shell finds the new content when it reacts.
        if (shell.notify) shell.notify(spec.linkPath, result.existed ? ShellNotice::Updated : ShellNotice::Created);
        result.ok = true;
    } catch (const Failure& failure) {
        result.error = failure.code;
    } catch (...) {
        result.error = "shortcut_write_failed";
    }
    return result;
}

// False as well when no launch function is set. COM stays initialized until the call has returned.
bool launchThroughDesktopShell(const ShortcutAccess& shell, const fs::path& program, const std::u16string& arguments,
                               const fs::path& folder) {
    const std::shared_ptr<void> com = shell.initializeCom ? shell.initializeCom() : nullptr;
    return shell.shellExecuteAsDesktopUser && shell.shellExecuteAsDesktopUser(program, arguments, folder);
}

std::string ShortcutWriter::placeShortcut(std::string_view kind, std::string_view version) {
    // Besides its form, the version must equal this setup's own, because it becomes a folder name
    // below.
    if (!isSetupVersionText(version) || version != kSetupProductVersion) return payloadErrorReply("payload_version_invalid");
    const bool settings = kind == "host-settings";
    if (!settings && kind != "host-tray") return payloadErrorReply("payload_request_invalid");
    if (!files_.isCanonicalDrivePath(paths_.programFiles)) return payloadErrorReply("payload_unavailable");
    // The owner folder lies above the version folder, so a link into another version's bin, such
    // as Host\0.9.0\bin, counts as the host's own and is updated, not refused.
    const fs::path owner = paths_.programFiles / "Zorvane" / "Host";
    const fs::path bin = owner / std::string(version) / "bin";
    ShortcutSpec spec;
    spec.ownerFolder = owner;
    spec.workingFolder = bin;
    // Both kinds take their icon from the settings program, so that file must exist for the tray
    // link too.
    spec.iconPath = bin / "ZorvaneHostSettings.exe";
    if (settings) {
        spec.linkPath = paths_.publicDesktop / fs::path(std::u16string(u"Zorvane Host \uC124\uC815.lnk"));
        spec.targetPath = bin / "ZorvaneHostSettings.exe";
        spec.arguments = u"--host-settings";
        spec.description = u"Zorvane host service settings";
    } else {
        spec.linkPath = paths_.commonStartup / "Zorvane Host Tray.lnk";
        spec.targetPath = bin / "ZorvaneHost.exe";
        spec.arguments = u"--tray";
        spec.description = u"Zorvane Host status";
    }
    const ShortcutResult result = writeShortcut(spec, shell_, files_, crypto_);
    return result.ok ? std::string("payload-v1|ok\n") : payloadErrorReply(result.error);
}

}  // namespace host::setup
