#include "drive/fs/share/share_fs_testing.h"

#include <cstring>

#include "drive/fs/share/dir_buffer_model.h"
#include "foundation/text/text.h"

namespace host::drive::fs::testing {

FakeWinFsp::FakeWinFsp() {
    auto log = [this](std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    };
    api_.create = [this, log](const winfsp::VolumeParams& params, ShareFs& fs, void*& fileSystem) -> std::uint32_t {
        log("create");
        if (createStatus != 0) return createStatus;
        std::lock_guard guard(lock_);
        auto volume = std::make_unique<Volume>();
        volume->params = params;
        volume->fs = &fs;
        fileSystem = volume.get();
        volumes_.push_back(std::move(volume));
        return 0;
    };
    api_.startDispatcher = [this, log](void* fileSystem, std::uint32_t threads) {
        log("start");
        static_cast<Volume*>(fileSystem)->threads = threads;
        return startStatus;
    };
    api_.setMountPoint = [this, log](void* fileSystem, const std::u16string& point) {
        log("mount:" + toUtf8(point));
        if (mountStatus == 0) static_cast<Volume*>(fileSystem)->mountPoint = letterGiven;
        return mountStatus;
    };
    api_.mountPoint = [](void* fileSystem) { return static_cast<Volume*>(fileSystem)->mountPoint; };
    api_.volumeName = [](void* fileSystem) {
        return u"\\Device\\Volume{" + static_cast<Volume*>(fileSystem)->mountPoint + u"}";
    };
    api_.removeMountPoint = [log](void*) { log("remove"); };
    api_.stopDispatcher = [log](void*) { log("stop"); };
    api_.deleteFileSystem = [log](void* fileSystem) {
        log("delete");
        static_cast<Volume*>(fileSystem)->deleted = true;
    };
    api_.addDirInfo = dirbuffer::add;
    api_.securityDescriptorFromSddl = [this](const std::u16string& sddl) {
        if (!sddlConverts) return std::vector<std::uint8_t>();
        const std::string text = toUtf8(sddl);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
}

std::vector<std::string> FakeWinFsp::calls() {
    std::lock_guard guard(lock_);
    return calls_;
}

FakeWinFsp::Volume FakeWinFsp::volume(std::size_t index) {
    std::lock_guard guard(lock_);
    return *volumes_.at(index);
}

std::vector<ListedEntry> parseDirectoryBytes(const std::vector<std::uint8_t>& bytes, bool* ended) {
    std::vector<ListedEntry> entries;
    if (ended != nullptr) *ended = false;
    std::size_t at = 0;
    while (at + sizeof(std::uint16_t) <= bytes.size()) {
        std::uint16_t size = 0;
        std::memcpy(&size, bytes.data() + at, sizeof size);
        if (size == 0) {
            if (ended != nullptr) *ended = true;
            break;
        }
        if (size < sizeof(winfsp::DirInfo) || at + size > bytes.size()) break;
        winfsp::DirInfo header{};
        std::memcpy(&header, bytes.data() + at, sizeof header);
        ListedEntry entry;
        entry.info = header.Info;
        entry.name.resize((size - sizeof header) / sizeof(char16_t));
        std::memcpy(entry.name.data(), bytes.data() + at + sizeof header, entry.name.size() * sizeof(char16_t));
        entries.push_back(std::move(entry));
        at += (size + 7u) / 8u * 8u;
    }
    return entries;
}

}  // namespace host::drive::fs::testing
