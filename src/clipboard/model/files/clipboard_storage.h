// The clipboard storage root of the session user (by default Zorvane\ClipboardTransfers under
// Local AppData): opened with every folder of its path held open against moves and deletion, owned
// by the user and protected by a private access list; its quota (16 GiB of files, 4096 top-level
// entries, 250000 in nested folders, 514 levels), the expiry of transfers whose receipts are 24
// hours old (before every new transfer and on the worker's own schedule), the sweep of what killed
// workers left, and the admission of pushed rich text, images and trees (createIncomingContent).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/model/files/incoming_files.h"
#include "clipboard/model/files/transfer_files.h"

namespace host::clipboard {

inline constexpr std::uint64_t kStorageQuotaBytes = 17179869184ULL;
inline constexpr std::size_t kStorageTopEntries = 4096;
inline constexpr std::size_t kStorageAllEntries = 250000;
inline constexpr std::uint64_t kStorageMaxDepth = 514;

// The user's Local AppData folder joined with "Zorvane" and "ClipboardTransfers" (Linux: the
// simulated machine's users/<name>/AppData/Local). Throws "Clipboard local storage (0x...)".
std::u16string clipboardLocalStorageFolder();

class Storage {
public:
    // Prepares and opens the root. Throws "Clipboard storage path must be absolute", "... path is
    // invalid", "... directory cannot be created", "... directory is unavailable", "... directory
    // is untrusted", "... owner is untrusted", "... ACL cannot be restricted", "... ACL is untrusted".
    explicit Storage(std::u16string path, const TransferFileAccess& files = sharedTransferFileAccess());
    const std::u16string& path() const { return path_; }
    const TransferFileAccess& files() const { return files_; }

private:
    const TransferFileAccess& files_;
    std::u16string path_;
    std::vector<TransferHandle> directoryHandles_;
};

// The sum of the regular files under the root. Throws "Clipboard storage contains too many
// entries", "... entry changed", "... contains an untrusted or oversized entry", "... is nested
// too deeply", "... quota exceeded".
std::uint64_t clipboardStorageUsage(const std::u16string& root, const TransferFileAccess& files = sharedTransferFileAccess());

// Removes the transfers whose receipts are 24 hours old (not those holding a path of
// `clipboardPaths` or the published local tree), whatever the top level holds. Throws the
// listing's failures, and "Clipboard storage contains too many entries" past every bound.
void expireClipboardTransfers(const std::u16string& root, const std::vector<std::u16string>& clipboardPaths,
                              const TransferFileAccess& files = sharedTransferFileAccess());

// The sweep of a worker that opens the root: the expiry, then what killed workers left behind,
// transfer directories without a receipt and receipt drafts. Only while no transfer writes into
// the root: one worker uses a root at a time, and it sweeps before its own first transfer.
// Never throws.
void sweepClipboardStorage(const std::u16string& root, const std::vector<std::u16string>& clipboardPaths,
                           const TransferFileAccess& files = sharedTransferFileAccess()) noexcept;

// Sweeps expired transfers (not those holding a path of `clipboardPaths` or the published local
// tree); when the top level has no room left for one more transfer, lets the oldest receipted
// ones that nothing holds go early; then admits `bytes` more within the quota: "clipboard_disk_full",
// "clipboard_total_size_limit", "Clipboard storage contains too many entries".
void requireClipboardStorageRoom(const std::u16string& root, std::uint64_t bytes,
                                 const std::vector<std::u16string>& clipboardPaths,
                                 const TransferFileAccess& files = sharedTransferFileAccess());

// Deletes the receipt of the transfer holding `paths`; silent.
void deleteTransferReceipt(const std::u16string& root, const std::vector<std::u16string>& paths,
                           const TransferFileAccess& files = sharedTransferFileAccess());

// Admits a pushed "richtext", "image" or "tree" transfer ("clipboard_rtf_invalid",
// "clipboard_text_too_large", "clipboard_image_too_large", "clipboard_total_size_limit",
// "clipboard_transfer_directory_failed" without a root, "unsupported_clipboard_format", and the
// room check's and the incoming tree's reasons).
std::unique_ptr<IncomingContent> createIncomingContent(const std::string& format, std::vector<Item> items,
                                                       const std::u16string* root,
                                                       const std::vector<std::u16string>& clipboardPaths,
                                                       const SourceLimits& limits,
                                                       const TransferFileAccess& files = sharedTransferFileAccess());

// Whether `folder` is the folder of the local tree data object that is still the clipboard's
// content; answered by the data objects' side (none registered: false).
bool isPublishedLocalTree(const std::u16string& folder);
void setPublishedLocalTreeCheck(std::function<bool(const std::u16string&)> check);

}  // namespace host::clipboard
