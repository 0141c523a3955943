#include "display/journals/stream_profile/stream_profile_journal.h"

#include <stdexcept>

#include "display/journals/journal_values.h"

namespace host {

NativeStreamProfileJournal::NativeStreamProfileJournal(NativeRuntimeJournalAccess access) : access_(std::move(access)) {}

std::optional<NativeStreamProfileRecord> NativeStreamProfileJournal::bindDevice(const std::string& deviceInstanceId) {
    const std::lock_guard lock(mutex_);
    requireJournalValid(isRootDisplayInstanceId(deviceInstanceId));
    if (bound_) {
        requireJournalValid(deviceInstanceId == boundDeviceInstanceId_);
        return record_;
    }
    std::optional<std::string> text = access_.read();
    std::optional<NativeStreamProfileRecord> record;
    if (text) {
        record = parseNativeStreamProfile(*text);
        requireJournalValid(record->deviceInstanceId == deviceInstanceId);
    }
    boundDeviceInstanceId_ = deviceInstanceId;
    lastText_ = std::move(text);
    record_ = std::move(record);
    bound_ = true;
    return record_;
}

bool NativeStreamProfileJournal::write(const NativeStreamProfileRecord& record) {
    const std::lock_guard lock(mutex_);
    if (!bound_ || record.deviceInstanceId != boundDeviceInstanceId_) return false;
    std::string text = nativeStreamProfileJson(record);
    if (!access_.replace(lastText_, text)) return false;
    lastText_ = std::move(text);
    record_ = record;
    return true;
}

std::optional<std::string> NativeStreamProfileJournal::lastText() const {
    const std::lock_guard lock(mutex_);
    return lastText_;
}

}  // namespace host
