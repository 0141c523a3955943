// The one way a native display journal file is read or written: a bounded read that trusts
// only protected folders and plain files, and a compare-and-swap replacement that goes
// through a flushed temporary sibling and a write-through move, so a crash never leaves a
// half-written journal and a file changed behind the caller's back is never overwritten.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Attribute bits as GetFileAttributesW reports them.
inline constexpr std::uint32_t kJournalAttributeDirectory = 0x10;
inline constexpr std::uint32_t kJournalAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kJournalErrorFileNotFound = 2;

inline constexpr std::uint64_t kViewportReceiptCap = 131072;
inline constexpr std::string_view kViewportReceiptFileName = "native-stream-viewport-commit.json";

struct JournalFileInfo {
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
};

// The file calls behind an access, close to the Windows calls. Handles are opaque; -1 is none.
struct JournalFileSystem {
    // GetFileAttributesW without following a link at the end: 0 and the attributes, or the error
    // (kJournalErrorFileNotFound when the file is absent).
    std::function<std::uint32_t(const std::u16string& path, std::uint32_t& attributes)> attributes;
    // CreateFileW for reading that lets others read and delete but not write, not following a
    // link at the end.
    std::function<std::intptr_t(const std::u16string& path)> openRead;
    std::function<std::optional<JournalFileInfo>(std::intptr_t handle)> information;
    // One read of exactly size bytes; nothing when fewer came.
    std::function<std::optional<std::string>(std::intptr_t handle, std::uint64_t size)> readExact;
    // CreateFileW with CREATE_NEW for writing, no sharing, not following a link.
    std::function<std::intptr_t(const std::u16string& path)> createNew;
    std::function<bool(std::intptr_t handle, std::string_view bytes)> writeAll;
    std::function<bool(std::intptr_t handle)> flush;
    std::function<void(std::intptr_t handle)> close;
    // A write-through move; without replaceExisting an existing target makes it fail.
    std::function<bool(const std::u16string& from, const std::u16string& to, bool replaceExisting)> move;
    std::function<void(const std::u16string& path)> remove;
    // uniqueTempFileName.
    std::function<std::u16string()> tempSuffix;
    // The names of a folder's plain files (no folders, no links); nothing when it cannot be read.
    std::function<std::optional<std::vector<std::u16string>>(const std::u16string& folder)> listFiles;
};

JournalFileSystem windowsJournalFileSystem();
JournalFileSystem linuxJournalFileSystem();
JournalFileSystem platformJournalFileSystem();

using JournalTrust = std::function<bool(const std::u16string& path)>;
using JournalValidator = std::function<void(const std::string& text)>;

// isTrustedSystemPath as a journal trust predicate.
JournalTrust trustedSystemPathPredicate();

struct NativeRuntimeJournalAccess {
    // The whole file, or nothing when it does not exist; throws on every other failure.
    std::function<std::optional<std::string>()> read;
    // Replaces the file by text when it still holds expected (nothing: must not exist). True only
    // when text is now in place; never throws.
    std::function<bool(const std::optional<std::string>& expected, const std::string& text)> replace;
};

// The bounded trusted read of one file. Throws "native_display_journal_invalid" for a bad cap,
// "native_display_journal_untrusted" and "native_display_journal_unreadable".
std::optional<std::string> readNativeJournalFile(const std::u16string& path, const JournalTrust& trusted,
                                                 std::uint64_t cap, const JournalFileSystem& files);
std::optional<std::string> readNativeJournalFile(const std::u16string& path, const JournalTrust& trusted,
                                                 std::uint64_t cap);

NativeRuntimeJournalAccess nativeJournalFileAccess(std::u16string path, std::uint64_t cap,
                                                   JournalValidator validator, JournalTrust trusted,
                                                   JournalFileSystem files);
NativeRuntimeJournalAccess nativeJournalFileAccess(std::u16string path, std::uint64_t cap,
                                                   JournalValidator validator, JournalTrust trusted);

// The final component of a path with either separator.
std::u16string journalFileName(const std::u16string& path);

// The journal files of the private folder.
inline constexpr const char16_t* kPrivateJournalFileNames[] = {
    u"native-display.dpapi",          u"native-display-runtime.json",       u"native-display-baseline.json",
    u"native-stream-launch.json",     u"native-stream-profile.json",        u"native-stream-reclaim.json",
    u"native-stream-viewport-commit.json", u"native-stream-retirement.json", u"native-stream-expired-console.json",
    u"display-v2.state"};

// The journal a replacement's temporary sibling belongs to: for a name made of a journal's name
// and uniqueTempFileName's suffix (".{" 36 upper-case GUID characters "}.new"), that journal's
// name; nothing for any other name.
std::optional<std::u16string> journalOfLeftover(std::u16string_view name);

// A replacement stopped before its move (a crash, a kill) leaves its temporary sibling behind;
// the owner of a folder removes those of its own journals when it opens the folder, at a time no
// writer of them can be running. Only plain files whose name is a leftover of a journal owns()
// names are removed; everything else stays. Never throws; the number removed.
std::size_t removeJournalLeftovers(const std::u16string& folder,
                                   const std::function<bool(std::u16string_view journal)>& owns,
                                   const JournalFileSystem& files);
// The leftovers of the private folder's journals.
std::size_t removePrivateJournalLeftovers(const std::u16string& privateFolder, const JournalFileSystem& files);
std::size_t removePrivateJournalLeftovers(const std::u16string& privateFolder);

}  // namespace host
