#include "drive/fs/share/dir_buffer_model.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace host::drive::fs::dirbuffer {

namespace {

struct Model {
    std::mutex fillLock;  // held from a filling acquisition to its release
    std::mutex lock;
    bool filled = false;
    bool sorted = true;
    std::size_t bytes = 0;
    std::vector<std::pair<std::u16string, std::vector<std::uint8_t>>> records;
};

Model* modelOf(void** buffer) {
    if (*buffer == nullptr) *buffer = new Model;
    return static_cast<Model*>(*buffer);
}

std::u16string nameOf(const winfsp::DirInfo* info) {
    const std::size_t units = (info->Size - sizeof(winfsp::DirInfo)) / sizeof(char16_t);
    std::u16string name(units, u'\0');
    std::memcpy(name.data(), reinterpret_cast<const std::uint8_t*>(info) + sizeof(winfsp::DirInfo),
                units * sizeof(char16_t));
    return name;
}

}  // namespace

bool acquire(void** buffer, bool reset, std::uint32_t* status) {
    Model* model = modelOf(buffer);
    model->fillLock.lock();
    std::lock_guard lock(model->lock);
    if (reset || !model->filled) {
        model->records.clear();
        model->bytes = 0;
        model->filled = false;
        if (status != nullptr) *status = 0;
        return true;
    }
    model->fillLock.unlock();
    return false;
}

bool fill(void** buffer, const winfsp::DirInfo* info, std::uint32_t* status) {
    Model* model = modelOf(buffer);
    std::lock_guard lock(model->lock);
    if (info == nullptr || info->Size < sizeof(winfsp::DirInfo)) return false;
    const std::size_t aligned = (info->Size + 7u) / 8u * 8u;
    if (model->bytes + aligned > kCapacity) {
        if (status != nullptr) *status = 0;
        return false;
    }
    std::vector<std::uint8_t> record(aligned, 0);
    std::memcpy(record.data(), info, info->Size);
    model->records.emplace_back(nameOf(info), std::move(record));
    model->bytes += aligned;
    return true;
}

void release(void** buffer) {
    Model* model = modelOf(buffer);
    {
        std::lock_guard lock(model->lock);
        std::stable_sort(model->records.begin(), model->records.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        model->filled = true;
    }
    model->fillLock.unlock();
}

void read(void** buffer, const char16_t* marker, void* out, std::uint32_t length, std::uint32_t* transferred) {
    *transferred = 0;
    Model* model = modelOf(buffer);
    std::lock_guard lock(model->lock);
    auto it = model->records.begin();
    if (marker != nullptr) {
        const std::u16string after(marker);
        it = std::upper_bound(model->records.begin(), model->records.end(), after,
                              [](const std::u16string& name, const auto& record) { return name < record.first; });
    }
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::uint32_t used = 0;
    for (; it != model->records.end(); ++it) {
        if (used + it->second.size() > length) {
            *transferred = used;
            return;
        }
        std::memcpy(bytes + used, it->second.data(), it->second.size());
        used += static_cast<std::uint32_t>(it->second.size());
    }
    if (used + sizeof(std::uint16_t) <= length) {
        std::memset(bytes + used, 0, sizeof(std::uint16_t));
        used += sizeof(std::uint16_t);
    }
    *transferred = used;
}

void destroy(void** buffer) {
    delete static_cast<Model*>(*buffer);
    *buffer = nullptr;
}

}  // namespace host::drive::fs::dirbuffer
