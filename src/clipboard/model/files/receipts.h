// Transfer receipts: the small binary file "completed-" + id + ".bin" beside a committed
// transfer directory, holding when the transfer completed and what it holds, so that the storage
// room check can expire it after 24 hours. Two little-endian formats, "Zorvane.CLIP.FILES.v1"
// (a flat list of file names) and "Zorvane.CLIP.TREE.v1" (tree entries); texts are UTF-16LE
// counted in units. Every failure is a runtime error with one of the "Clipboard receipt ..."
// sentences below.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clipboard/model/files/source_files.h"
#include "clipboard/model/files/transfer_files.h"

namespace host::clipboard {

inline constexpr std::size_t kMaxReceiptFiles = 128;
inline constexpr std::size_t kMaxFilesReceiptBytes = 65536;
inline constexpr std::size_t kMaxTreeReceiptBytes = 4194304;

struct TransferReceipt {
    std::uint64_t completedAt = 0;  // ms since 1601-01-01 UTC
    std::vector<std::u16string> files;  // full paths (files format)
    bool isTree = false;
    std::vector<TreeEntry> entries;  // tree format
};

// Whether a files receipt for these names can be written (count and size bounds): a transfer
// that cannot be receipted is refused at its begin, before anything is stored.
bool filesReceiptFits(const std::vector<std::u16string>& names);

// The same for a tree receipt of these entries (count and byte bounds), checked when a tree's
// entries arrive so that a tree is never received only to be deleted at its commit.
bool treeReceiptFits(const std::vector<Item>& items);

// The receipt bytes (tests and the writers); `created` in ms since 1601.
std::vector<std::uint8_t> buildFilesReceipt(const std::vector<std::u16string>& names,
                                            const std::vector<std::uint64_t>& sizes, std::uint64_t created);

// Writers: "Clipboard receipt is invalid", "... path is invalid", "... size is invalid",
// "... exceeds bounds", "... cannot be created" (one already exists), "... cannot be saved" (a
// half-written receipt is deleted first).
void writeFilesReceipt(const std::u16string& storage, const std::vector<std::u16string>& paths,
                       const std::vector<std::uint64_t>& sizes, const TransferFileAccess& files = sharedTransferFileAccess());
void writeTreeReceipt(const std::u16string& storage, const std::u16string& transferDirectory,
                      const std::vector<TreeEntry>& entries, const TransferFileAccess& files = sharedTransferFileAccess());

// Reader: "... is untrusted", "... is invalid", "... cannot be read", "... is truncated",
// "... name is invalid", "... item is invalid", "... contains trailing data".
TransferReceipt readTransferReceipt(const std::u16string& storage, const std::u16string& receiptPath,
                                    const std::u16string& id, const TransferFileAccess& files = sharedTransferFileAccess());
TransferReceipt parseReceiptBytes(std::span<const std::uint8_t> bytes, const std::u16string& transferDirectory,
                                  const TransferFileAccess& files = sharedTransferFileAccess());
TransferReceipt parseTreeReceipt(std::span<const std::uint8_t> bytes);

// The receipt's path for a transfer directory's path; empty when it is not one in `storage`.
std::u16string receiptPathFor(const std::u16string& storage, const std::u16string& transferDirectory,
                              const TransferFileAccess& files = sharedTransferFileAccess());

}  // namespace host::clipboard
