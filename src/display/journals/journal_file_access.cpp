#include "display/journals/journal_file_access.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "foundation/files/data_dir.h"
#include "foundation/text/text.h"

namespace host {
namespace {

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

std::u16string parentFolder(const std::u16string& path) {
    const std::size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

struct HandleCloser {
    const JournalFileSystem& files;
    std::intptr_t handle;
    ~HandleCloser() {
        if (handle != -1) files.close(handle);
    }
};

std::optional<std::string> readOpened(const std::u16string& path, std::uint64_t cap, const JournalFileSystem& files) {
    const HandleCloser opened{files, files.openRead(path)};
    if (opened.handle == -1) fail("native_display_journal_unreadable");
    const std::optional<JournalFileInfo> info = files.information(opened.handle);
    if (!info || (info->attributes & (kJournalAttributeDirectory | kJournalAttributeReparsePoint)) != 0 ||
        (info->size >> 32) != 0 || info->size > cap) {
        fail("native_display_journal_unreadable");
    }
    std::optional<std::string> bytes = files.readExact(opened.handle, info->size);
    if (!bytes || bytes->size() != info->size) fail("native_display_journal_unreadable");
    return bytes;
}

}  // namespace

std::u16string journalFileName(const std::u16string& path) {
    const std::size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

JournalTrust trustedSystemPathPredicate() {
    return [](const std::u16string& path) {
        try {
#ifdef _WIN32
            return isTrustedSystemPath(std::filesystem::path(std::wstring(path.begin(), path.end())));
#else
            return isTrustedSystemPath(std::filesystem::path(toUtf8(path)));
#endif
        } catch (const std::exception&) {
            return false;
        }
    };
}

std::optional<std::string> readNativeJournalFile(const std::u16string& path, const JournalTrust& trusted,
                                                 std::uint64_t cap, const JournalFileSystem& files) {
    static const std::u16string receiptName(kViewportReceiptFileName.begin(), kViewportReceiptFileName.end());
    if (cap == 0 || (cap > 65536 && cap != kViewportReceiptCap) ||
        (cap == kViewportReceiptCap && journalFileName(path) != receiptName)) {
        fail("native_display_journal_invalid");
    }
    if (!trusted(parentFolder(path))) fail("native_display_journal_untrusted");
    std::uint32_t attributes = 0;
    if (const std::uint32_t error = files.attributes(path, attributes); error != 0) {
        if (error == kJournalErrorFileNotFound) return std::nullopt;
        fail("native_display_journal_unreadable");
    }
    if ((attributes & (kJournalAttributeDirectory | kJournalAttributeReparsePoint)) != 0 || !trusted(path)) {
        fail("native_display_journal_untrusted");
    }
    return readOpened(path, cap, files);
}

std::optional<std::string> readNativeJournalFile(const std::u16string& path, const JournalTrust& trusted,
                                                 std::uint64_t cap) {
    return readNativeJournalFile(path, trusted, cap, platformJournalFileSystem());
}

NativeRuntimeJournalAccess nativeJournalFileAccess(std::u16string path, std::uint64_t cap,
                                                   JournalValidator validator, JournalTrust trusted,
                                                   JournalFileSystem files) {
    NativeRuntimeJournalAccess access;
    access.read = [path, cap, trusted, files] { return readNativeJournalFile(path, trusted, cap, files); };
    access.replace = [path, cap, validator = std::move(validator), trusted, files](
                         const std::optional<std::string>& expected, const std::string& text) {
        if (text.size() > cap) return false;
        std::u16string temporary;
        bool created = false;
        try {
            validator(text);
            if (!sameText(readNativeJournalFile(path, trusted, cap, files), expected)) {
                fail("native_display_journal_write_failed");
            }
            temporary = path + files.tempSuffix();
            const std::intptr_t handle = files.createNew(temporary);
            if (handle == -1) fail("native_display_journal_write_failed");
            created = true;
            const bool written = files.writeAll(handle, text) && files.flush(handle);
            files.close(handle);
            if (!written || !trusted(temporary) ||
                !sameText(readNativeJournalFile(path, trusted, cap, files), expected) ||
                !files.move(temporary, path, expected.has_value())) {
                fail("native_display_journal_write_failed");
            }
            return true;
        } catch (...) {
            if (created) {
                try {
                    files.remove(temporary);
                } catch (...) {
                }
            }
            return false;
        }
    };
    return access;
}

NativeRuntimeJournalAccess nativeJournalFileAccess(std::u16string path, std::uint64_t cap,
                                                   JournalValidator validator, JournalTrust trusted) {
    return nativeJournalFileAccess(std::move(path), cap, std::move(validator), std::move(trusted),
                                   platformJournalFileSystem());
}

std::optional<std::u16string> journalOfLeftover(std::u16string_view name) { return uniqueTempFileOwner(name); }

std::size_t removeJournalLeftovers(const std::u16string& folder,
                                   const std::function<bool(std::u16string_view journal)>& owns,
                                   const JournalFileSystem& files) {
    std::size_t removed = 0;
    try {
        if (!files.listFiles || !files.remove || !owns) return 0;
        const std::optional<std::vector<std::u16string>> names = files.listFiles(folder);
        if (!names) return 0;
        for (const std::u16string& name : *names) {
            const std::optional<std::u16string> journal = journalOfLeftover(name);
            if (!journal || !owns(*journal)) continue;
            const std::u16string path = folder + u"/" + name;
            files.remove(path);
            std::uint32_t attributes = 0;
            if (files.attributes(path, attributes) == kJournalErrorFileNotFound) ++removed;
        }
    } catch (...) {
    }
    return removed;
}

std::size_t removePrivateJournalLeftovers(const std::u16string& privateFolder, const JournalFileSystem& files) {
    return removeJournalLeftovers(
        privateFolder,
        [](std::u16string_view journal) {
            for (const char16_t* name : kPrivateJournalFileNames) {
                if (journal == name) return true;
            }
            return false;
        },
        files);
}

std::size_t removePrivateJournalLeftovers(const std::u16string& privateFolder) {
    return removePrivateJournalLeftovers(privateFolder, platformJournalFileSystem());
}

}  // namespace host
