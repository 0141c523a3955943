// The names of what lies in the clipboard storage folder ("transfer-", "completed-", "source-"
// with 32 lower-case hexadecimal digits), the trust check on the folder itself, and the two
// deletions of a whole transfer directory. The deletions trust nothing on disk: only the exact
// names a transfer creates, never a reparse point, nothing outside the one directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clipboard/model/files/source_files.h"
#include "clipboard/model/files/transfer_files.h"
#include "foundation/crypto/crypto.h"

namespace host::clipboard {

inline constexpr std::uint64_t kTransferExpiryMs = 86400000;

// "transfer-" + 32 digits (41 units); "completed-" + 32 digits + ".bin" (46); "source-" + 32 (39).
bool isTransferDirectoryName(std::u16string_view name);
bool isReceiptName(std::u16string_view name);
bool isStagedSourceName(std::u16string_view name);
// "completed-" + 32 digits + ".new": a receipt being written (renamed to ".bin" when whole).
bool isReceiptDraftName(std::u16string_view name);
// The 32 digits of a transfer directory's name; empty for any other name.
std::u16string transferIdOf(std::u16string_view directoryName);

// "transfer-" and 32 digits from 16 random bytes. Throws "clipboard_transfer_id_failed".
std::u16string newTransferId(const host::CryptoAccess& crypto = host::sharedCryptoAccess());

// Every folder from the root down to `folder` is a real directory, no link on the way. Throws
// "clipboard_transfer_parent_not_absolute", "clipboard_transfer_parent_invalid" (a "." or ".."
// component) or "clipboard_transfer_parent_untrusted".
void requireTrustedTransferParent(const std::u16string& folder,
                                  const TransferFileAccess& files = sharedTransferFileAccess());

// Deletes the listed files of one flat transfer directory, then the directory; false on any
// failure, the shape checks included ("clipboard_expiry_invalid", "clipboard_expiry_busy" are
// what they stand for). Never throws.
bool deleteTransferFiles(const std::u16string& storage, const std::vector<std::u16string>& files,
                         const TransferFileAccess& access = sharedTransferFileAccess());
// The same for a tree: its entries (relative "\" paths) children first, then the directory.
bool deleteTransferTree(const std::u16string& storage, const std::u16string& directory,
                        const std::vector<TreeEntry>& entries,
                        const TransferFileAccess& access = sharedTransferFileAccess());

// Removes one regular file through a delete disposition; never a directory or a reparse point.
// Silent.
void deleteRegularFile(const std::u16string& path, const TransferFileAccess& files = sharedTransferFileAccess());

}  // namespace host::clipboard
