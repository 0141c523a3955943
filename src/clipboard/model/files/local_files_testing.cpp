#include "clipboard/model/files/local_files_testing.h"

#include <cstring>
#include <memory>

namespace host::clipboard::testing {
namespace {

struct Open {
    MemoryFile* file = nullptr;
    std::uint64_t position = 0;
};

Open* openOf(const LocalFileHandle& h) { return static_cast<Open*>(h.get()); }

FileIdentity identityOf(const MemoryFile& f) {
    FileIdentity id;
    id.volumeSerial = 7;
    id.fileIndexHigh = static_cast<std::uint32_t>(f.id >> 32);
    id.fileIndexLow = static_cast<std::uint32_t>(f.id);
    id.size = f.directory ? 0 : f.bytes.size();
    id.lastWriteTime = f.mtime;
    id.isDirectory = f.directory;
    return id;
}

std::uint32_t attributesOf(const MemoryFile& f) {
    return (f.directory ? kAttributeDirectory : kAttributeArchive) | (f.link ? kAttributeReparsePoint : 0);
}

}  // namespace

MemoryFiles::MemoryFiles() {
    LocalFileAccess& a = access_;
    a.separator = u'\\';
    a.isAbsolute = isWindowsAbsolutePath;
    a.open = [this](const std::u16string& path, LocalOpen, std::uint32_t& error) -> LocalFileHandle {
        ++opens;
        auto found = files_.find(path);
        if (found == files_.end()) {
            error = kErrorFileNotFound;
            return nullptr;
        }
        if (found->second.locked) {
            error = kErrorSharingViolation;
            return nullptr;
        }
        error = 0;
        return std::make_shared<Open>(Open{&found->second, 0});
    };
    a.attributeTag = [](const LocalFileHandle& h, std::uint32_t& attributes) {
        attributes = attributesOf(*openOf(h)->file);
        return true;
    };
    a.isDiskFile = [](const LocalFileHandle&) { return true; };
    a.fileSize = [](const LocalFileHandle& h, std::int64_t& size) {
        size = static_cast<std::int64_t>(openOf(h)->file->bytes.size());
        return true;
    };
    a.identity = [](const LocalFileHandle& h, FileIdentity& identity) {
        identity = identityOf(*openOf(h)->file);
        return true;
    };
    a.seek = [](const LocalFileHandle& h, std::uint64_t offset) {
        openOf(h)->position = offset;
        return true;
    };
    a.read = [](const LocalFileHandle& h, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read) {
        Open* o = openOf(h);
        const std::vector<std::uint8_t>& bytes = o->file->bytes;
        const std::uint64_t available = o->position < bytes.size() ? bytes.size() - o->position : 0;
        read = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, available));
        if (read != 0) std::memcpy(buffer, bytes.data() + o->position, read);
        o->position += read;
        return std::uint32_t{0};
    };
    a.openById = [this](const std::u16string&, const FileIdentity& identity) -> LocalFileHandle {
        if (!openByIdWorks) return nullptr;
        const std::uint64_t id = (std::uint64_t{identity.fileIndexHigh} << 32) | identity.fileIndexLow;
        for (auto& [path, file] : files_)
            if (file.id == id) return std::make_shared<Open>(Open{&file, 0});
        return nullptr;
    };
    a.attributesEx = [this](const std::u16string& path, LocalAttributeData& data) {
        auto found = files_.find(path);
        if (found == files_.end()) return false;
        data.attributes = attributesOf(found->second);
        data.size = found->second.bytes.size();
        return true;
    };
    a.attributes = [this](const std::u16string& path, bool) -> std::optional<std::uint32_t> {
        auto found = files_.find(path);
        if (found == files_.end()) return std::nullopt;
        return attributesOf(found->second);
    };
    a.listFolder = [this](const std::u16string& folder,
                          const std::function<bool(const LocalDirectoryEntry&)>& child) -> std::uint32_t {
        const std::u16string prefix = folder + u"\\";
        bool any = false;
        for (const auto& [path, file] : files_) {
            if (!path.starts_with(prefix) || path.find(u'\\', prefix.size()) != std::u16string::npos) continue;
            any = true;
            if (!child(LocalDirectoryEntry{path.substr(prefix.size()), attributesOf(file), file.bytes.size()})) break;
        }
        return any ? 0 : kErrorFileNotFound;
    };
}

void MemoryFiles::add(const std::u16string& path, std::string content) {
    MemoryFile f;
    f.bytes.assign(content.begin(), content.end());
    f.id = nextId_++;
    files_[path] = std::move(f);
}

void MemoryFiles::addFolder(const std::u16string& path) {
    MemoryFile f;
    f.directory = true;
    f.id = nextId_++;
    files_[path] = std::move(f);
}

void MemoryFiles::rename(const std::u16string& from, const std::u16string& to) {
    auto node = files_.extract(from);
    node.key() = to;
    files_.insert(std::move(node));
}

void MemoryFiles::rewrite(const std::u16string& path, std::string content) {
    MemoryFile& f = files_.at(path);
    f.bytes.assign(content.begin(), content.end());
    f.mtime += 10000000;
}

}  // namespace host::clipboard::testing
