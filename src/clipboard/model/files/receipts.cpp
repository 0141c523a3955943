#include "clipboard/model/files/receipts.h"

#include <cstring>
#include <set>
#include <stdexcept>

#include "clipboard/model/formats/file_names.h"
#include "clipboard/model/files/local_files.h"
#include "clipboard/model/files/transfer_storage.h"

namespace host::clipboard {
namespace {

constexpr char kFilesMagic[24] = "Zorvane.CLIP.FILES.v1";  // 21 characters, 3 zero bytes
constexpr char kTreeMagic[24] = "Zorvane.CLIP.TREE.v1";    // 20 characters, 4 zero bytes
constexpr std::uint64_t kMaxSafe = 9007199254740991ULL;
// Names as long as a safe file name may be: the writer stores every one of them, so the reader
// takes every one back (a shorter reader limit left such transfers unexpired).
constexpr std::uint32_t kMaxReceiptName = 255;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putText(std::vector<std::uint8_t>& out, std::u16string_view text) {
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

struct Cursor {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 24;
    std::uint64_t read(std::size_t width) {
        if (bytes.size() - at < width) fail("Clipboard receipt is truncated");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
        at += width;
        return v;
    }
    std::u16string text(std::uint32_t units) {
        if ((bytes.size() - at) / 2 < units) fail("Clipboard receipt is truncated");
        std::u16string out(units, u'\0');
        for (std::uint32_t i = 0; i < units; ++i)
            out[i] = static_cast<char16_t>(bytes[at + 2 * i] | (bytes[at + 2 * i + 1] << 8));
        at += 2 * static_cast<std::size_t>(units);
        return out;
    }
};

std::u16string checkedTransferDirectory(const TransferFileAccess& files, const std::u16string& storage,
                                        const std::u16string& directory) {
    if (!samePath(files, parentPath(directory), storage) || !isTransferDirectoryName(finalPathComponent(directory)))
        fail("Clipboard receipt path is invalid");
    return transferIdOf(finalPathComponent(directory));
}

std::uint64_t createdNow(const TransferFileAccess& files) { return files.systemTime() / 10000; }

// Written under the draft name and then renamed: a writer killed halfway leaves a draft, which
// the storage sweep removes, never a torn receipt that the expiry cannot read.
void writeReceiptFile(const TransferFileAccess& files, const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
    const std::u16string draft = path.substr(0, path.size() - 4) + u".new";
    deleteRegularFile(draft, files);
    std::uint32_t error = 0;
    TransferHandle handle = files.open(draft, TransferOpen::createNew, error);
    if (!handle) fail("Clipboard receipt cannot be created");
    std::uint32_t written = 0;
    const bool ok = files.write(handle, bytes, written) == 0 && written == bytes.size() && files.flush(handle);
    handle.reset();
    if (!ok) {
        deleteRegularFile(draft, files);
        fail("Clipboard receipt cannot be saved");
    }
    if (!files.moveNew(draft, path)) {
        deleteRegularFile(draft, files);
        fail("Clipboard receipt cannot be created");
    }
}

bool magicIs(std::span<const std::uint8_t> bytes, const char (&magic)[24]) {
    return bytes.size() >= 24 && std::memcmp(bytes.data(), magic, 24) == 0;
}

}  // namespace

bool filesReceiptFits(const std::vector<std::u16string>& names) {
    if (names.empty() || names.size() > kMaxReceiptFiles) return false;
    std::size_t size = 36;
    for (const auto& name : names) size += 4 + 2 * name.size() + 8;
    return size <= kMaxFilesReceiptBytes;
}

bool treeReceiptFits(const std::vector<Item>& items) {
    if (items.empty() || items.size() > 200000) return false;
    std::size_t size = 36;
    for (const auto& item : items) size += 1 + 4 + 2 * item.path.size() + 8;
    return size <= kMaxTreeReceiptBytes;
}

std::vector<std::uint8_t> buildFilesReceipt(const std::vector<std::u16string>& names,
                                            const std::vector<std::uint64_t>& sizes, std::uint64_t created) {
    if (names.empty() || names.size() != sizes.size() || names.size() > kMaxReceiptFiles)
        fail("Clipboard receipt is invalid");
    std::vector<std::uint8_t> out(kFilesMagic, kFilesMagic + 24);
    putU64(out, created);
    putU32(out, static_cast<std::uint32_t>(names.size()));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!isSafeFileName(names[i])) fail("Clipboard receipt path is invalid");
        if (sizes[i] > kMaxSafe || sizes[i] > kMaxSafe - total) fail("Clipboard receipt size is invalid");
        total += sizes[i];
        putU32(out, static_cast<std::uint32_t>(names[i].size()));
        putText(out, names[i]);
        putU64(out, sizes[i]);
    }
    if (out.size() > kMaxFilesReceiptBytes) fail("Clipboard receipt exceeds bounds");
    return out;
}

std::u16string receiptPathFor(const std::u16string& storage, const std::u16string& transferDirectory,
                              const TransferFileAccess& files) {
    if (!samePath(files, parentPath(transferDirectory), storage)) return {};
    const std::u16string id = transferIdOf(finalPathComponent(transferDirectory));
    if (id.empty()) return {};
    return joinPath(files, storage, u"completed-" + id + u".bin");
}

void writeFilesReceipt(const std::u16string& storage, const std::vector<std::u16string>& paths,
                       const std::vector<std::uint64_t>& sizes, const TransferFileAccess& files) {
    if (paths.empty() || paths.size() != sizes.size() || paths.size() > kMaxReceiptFiles)
        fail("Clipboard receipt is invalid");
    const std::u16string directory = parentPath(paths.front());
    const std::u16string id = checkedTransferDirectory(files, storage, directory);
    std::vector<std::u16string> names;
    for (const auto& path : paths) {
        if (!samePath(files, parentPath(path), directory)) fail("Clipboard receipt path is invalid");
        names.push_back(finalPathComponent(path));
    }
    const auto bytes = buildFilesReceipt(names, sizes, createdNow(files));
    writeReceiptFile(files, joinPath(files, storage, u"completed-" + id + u".bin"), bytes);
}

void writeTreeReceipt(const std::u16string& storage, const std::u16string& transferDirectory,
                      const std::vector<TreeEntry>& entries, const TransferFileAccess& files) {
    const std::u16string id = checkedTransferDirectory(files, storage, transferDirectory);
    if (entries.empty() || entries.size() > 200000) fail("Clipboard receipt is invalid");
    std::vector<std::uint8_t> out(kTreeMagic, kTreeMagic + 24);
    putU64(out, createdNow(files));
    putU32(out, static_cast<std::uint32_t>(entries.size()));
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        if (entry.path.empty() || entry.path.size() > 1024) fail("Clipboard receipt path is invalid");
        if (entry.size > kMaxSafe || entry.size > kMaxSafe - total) fail("Clipboard receipt size is invalid");
        total += entry.size;
        out.push_back(entry.isDirectory ? 1 : 0);
        putU32(out, static_cast<std::uint32_t>(entry.path.size()));
        putText(out, entry.path);
        putU64(out, entry.size);
        if (out.size() > kMaxTreeReceiptBytes) fail("Clipboard receipt exceeds bounds");
    }
    writeReceiptFile(files, joinPath(files, storage, u"completed-" + id + u".bin"), out);
}

TransferReceipt parseTreeReceipt(std::span<const std::uint8_t> bytes) {
    Cursor cursor{bytes};
    TransferReceipt receipt;
    receipt.isTree = true;
    receipt.completedAt = cursor.read(8);
    const std::uint64_t count = cursor.read(4);
    if (receipt.completedAt == 0 || count < 1 || count > 200000) fail("Clipboard receipt is invalid");
    std::set<std::u16string> seen;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t kind = cursor.read(1);
        if (kind > 1) fail("Clipboard receipt item is invalid");
        const std::uint64_t length = cursor.read(4);
        if (length < 1 || length > 1024) fail("Clipboard receipt name is invalid");
        TreeEntry entry;
        entry.path = cursor.text(static_cast<std::uint32_t>(length));
        entry.size = cursor.read(8);
        entry.isDirectory = kind == 1;
        std::u16string slashed = entry.path;
        for (char16_t& c : slashed)
            if (c == u'\\') c = u'/';
        bool canonical = false;
        try {
            canonical = windowsRelativePath(slashed, 1024, 512) == entry.path;
        } catch (const std::exception&) {
        }
        if (!canonical || !seen.insert(upperCaseName(entry.path)).second || entry.size > kMaxSafe ||
            entry.size > kMaxSafe - total || (entry.isDirectory && entry.size != 0))
            fail("Clipboard receipt item is invalid");
        total += entry.size;
        receipt.entries.push_back(std::move(entry));
    }
    if (cursor.at != bytes.size()) fail("Clipboard receipt contains trailing data");
    return receipt;
}

TransferReceipt parseReceiptBytes(std::span<const std::uint8_t> bytes, const std::u16string& transferDirectory,
                                  const TransferFileAccess& files) {
    if (bytes.size() > 23 && magicIs(bytes, kTreeMagic)) return parseTreeReceipt(bytes);
    if (bytes.size() < 24 || bytes.size() > kMaxFilesReceiptBytes || !magicIs(bytes, kFilesMagic))
        fail("Clipboard receipt is invalid");
    Cursor cursor{bytes};
    TransferReceipt receipt;
    receipt.completedAt = cursor.read(8);
    const std::uint64_t count = cursor.read(4);
    if (receipt.completedAt == 0 || count < 1 || count > kMaxReceiptFiles) fail("Clipboard receipt is invalid");
    std::set<std::u16string> seen;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t length = cursor.read(4);
        if (length < 1 || length > kMaxReceiptName) fail("Clipboard receipt name is invalid");
        const std::u16string name = cursor.text(static_cast<std::uint32_t>(length));
        const std::uint64_t size = cursor.read(8);
        if (!isSafeFileName(name) || !seen.insert(upperCaseName(name)).second || size > kMaxSafe ||
            size > kMaxSafe - total)
            fail("Clipboard receipt item is invalid");
        total += size;
        receipt.files.push_back(joinPath(files, transferDirectory, name));
    }
    if (cursor.at != bytes.size()) fail("Clipboard receipt contains trailing data");
    return receipt;
}

TransferReceipt readTransferReceipt(const std::u16string& storage, const std::u16string& receiptPath,
                                    const std::u16string& id, const TransferFileAccess& files) {
    std::uint32_t error = 0;
    TransferHandle handle = files.open(receiptPath, TransferOpen::readProtected, error);
    if (!handle || !files.ownerTrusted(handle)) fail("Clipboard receipt is untrusted");
    std::uint32_t attributes = 0;
    std::int64_t size = 0;
    if (!files.attributeTag(handle, attributes) || (attributes & (kAttributeDirectory | kAttributeReparsePoint)) != 0 ||
        !files.fileSize(handle, size) || size < 1 || size > static_cast<std::int64_t>(kMaxTreeReceiptBytes))
        fail("Clipboard receipt is invalid");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::uint32_t read = 0;
    if (files.read(handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), read) != 0 || read != bytes.size())
        fail("Clipboard receipt cannot be read");
    return parseReceiptBytes(bytes, joinPath(files, storage, u"transfer-" + id), files);
}

}  // namespace host::clipboard
