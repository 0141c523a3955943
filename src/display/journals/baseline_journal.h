// The native display service's holder of native-display-baseline.json, bound to one device as the
// runtime journal is; the service calls it under its own mutex.
#pragma once

#include <optional>
#include <string>

#include "display/journals/journal_file_access.h"
#include "display/journals/topology_baseline_record.h"

namespace host {

// The baseline journal's access: cap 60000, validated by the record's parser.
NativeRuntimeJournalAccess nativeBaselineFileAccess(const std::u16string& path, JournalTrust trusted,
                                                    JournalFileSystem files);
NativeRuntimeJournalAccess nativeBaselineFileAccess(const std::u16string& path, JournalTrust trusted);

class NativeBaselineJournal {
public:
    explicit NativeBaselineJournal(NativeRuntimeJournalAccess access);

    // The first bind reads the file and refuses one of another device
    // ("native_baseline_device_changed"); later binds must name the same device and read
    // nothing. An id that is no "ROOT\DISPLAY\" id throws "native_baseline_invalid". A failed
    // bind leaves the journal unbound.
    std::optional<NativeBaselineRecord> bindDevice(const std::string& deviceInstanceId);
    // False when unbound, for another device, for a generation below the stored one, or when the
    // file is no longer the text this journal last saw. An invalid record throws.
    bool write(const NativeBaselineRecord& record);

    bool bound() const { return bound_; }
    // The text and record last read or written.
    const std::optional<std::string>& storedText() const { return lastText_; }
    const std::optional<NativeBaselineRecord>& stored() const { return record_; }

private:
    NativeRuntimeJournalAccess access_;
    bool bound_ = false;
    std::string boundDeviceInstanceId_;
    std::optional<std::string> lastText_;
    std::optional<NativeBaselineRecord> record_;
};

}  // namespace host
