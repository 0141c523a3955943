#include "display/journals/baseline_journal.h"

#include <stdexcept>

#include "display/journals/journal_values.h"

namespace host {

NativeRuntimeJournalAccess nativeBaselineFileAccess(const std::u16string& path, JournalTrust trusted,
                                                    JournalFileSystem files) {
    return nativeJournalFileAccess(
        path, kBaselineTextCap, [](const std::string& text) { parseNativeTopologyBaseline(text); },
        std::move(trusted), std::move(files));
}

NativeRuntimeJournalAccess nativeBaselineFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeBaselineFileAccess(path, std::move(trusted), platformJournalFileSystem());
}

NativeBaselineJournal::NativeBaselineJournal(NativeRuntimeJournalAccess access) : access_(std::move(access)) {}

std::optional<NativeBaselineRecord> NativeBaselineJournal::bindDevice(const std::string& deviceInstanceId) {
    if (!isRootDisplayInstanceId(deviceInstanceId)) throw std::runtime_error("native_baseline_invalid");
    if (bound_) {
        if (deviceInstanceId != boundDeviceInstanceId_) throw std::runtime_error("native_baseline_device_changed");
        return record_;
    }
    std::optional<std::string> text = access_.read();
    std::optional<NativeBaselineRecord> record;
    if (text) {
        record = parseNativeTopologyBaseline(*text);
        if (record->deviceInstanceId != deviceInstanceId) throw std::runtime_error("native_baseline_device_changed");
    }
    boundDeviceInstanceId_ = deviceInstanceId;
    lastText_ = std::move(text);
    record_ = std::move(record);
    bound_ = true;
    return record_;
}

bool NativeBaselineJournal::write(const NativeBaselineRecord& record) {
    if (!bound_ || record.deviceInstanceId != boundDeviceInstanceId_) return false;
    if (record_ && record.generation < record_->generation) return false;
    std::string text = nativeTopologyBaselineJson(record);
    if (!access_.replace(lastText_, text)) return false;
    lastText_ = std::move(text);
    record_ = record;
    return true;
}

}  // namespace host
