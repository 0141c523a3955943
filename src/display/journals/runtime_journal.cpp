#include "display/journals/runtime_journal.h"

#include <stdexcept>

#include "display/journals/journal_values.h"

namespace host {

NativeRuntimeJournalAccess nativeRuntimeFileAccess(const std::u16string& path, JournalTrust trusted,
                                                   JournalFileSystem files) {
    return nativeJournalFileAccess(
        path, kNativeRuntimeCap, [](const std::string& text) { parseNativeDisplayRuntime(text); }, std::move(trusted),
        std::move(files));
}

NativeRuntimeJournalAccess nativeRuntimeFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeRuntimeFileAccess(path, std::move(trusted), platformJournalFileSystem());
}

NativeRuntimeJournal::NativeRuntimeJournal(NativeRuntimeJournalAccess access) : access_(std::move(access)) {}

std::optional<NativeDisplayRuntimeRecord> NativeRuntimeJournal::bindDevice(const std::string& deviceInstanceId) {
    if (!isRootDisplayInstanceId(deviceInstanceId)) throw std::runtime_error("native_display_journal_invalid");
    if (bound_) {
        if (deviceInstanceId != boundDeviceInstanceId_) throw std::runtime_error("native_display_journal_device_changed");
        return record_;
    }
    std::optional<std::string> text = access_.read();
    std::optional<NativeDisplayRuntimeRecord> record;
    if (text) {
        record = parseNativeDisplayRuntime(*text);
        if (record->deviceInstanceId != deviceInstanceId) {
            throw std::runtime_error("native_display_journal_device_changed");
        }
    }
    boundDeviceInstanceId_ = deviceInstanceId;
    lastText_ = std::move(text);
    record_ = std::move(record);
    bound_ = true;
    return record_;
}

bool NativeRuntimeJournal::write(const NativeDisplayRuntimeRecord& record) {
    if (!bound_ || record.deviceInstanceId != boundDeviceInstanceId_) return false;
    if (record_ && record.generation < record_->generation) return false;
    std::string text = nativeDisplayRuntimeJson(record);
    if (!access_.replace(lastText_, text)) return false;
    lastText_ = std::move(text);
    record_ = record;
    return true;
}

std::optional<std::string> NativeRuntimeJournal::currentText() const noexcept {
    try {
        if (!bound_ || !record_ || !lastText_) return std::nullopt;
        const std::optional<std::string> now = access_.read();
        if (now && *now == *lastText_) return lastText_;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace host
