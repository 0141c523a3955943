// The native display service's holder of native-display-runtime.json: bound to one device before
// anything is read or written, and every write expects the text it last read or wrote, so a file
// changed behind its back is never overwritten. The service calls it under its own mutex.
#pragma once

#include <optional>
#include <string>

#include "display/journals/journal_file_access.h"
#include "display/journals/runtime_record.h"

namespace host {

// The runtime journal's access: cap 4096, validated by the record's parser.
NativeRuntimeJournalAccess nativeRuntimeFileAccess(const std::u16string& path, JournalTrust trusted,
                                                   JournalFileSystem files);
NativeRuntimeJournalAccess nativeRuntimeFileAccess(const std::u16string& path, JournalTrust trusted);

class NativeRuntimeJournal {
public:
    explicit NativeRuntimeJournal(NativeRuntimeJournalAccess access);

    // The first bind reads the file and refuses one of another device
    // ("native_display_journal_device_changed"); later binds must name the same device and read
    // nothing. An id that is no "ROOT\DISPLAY\" id throws "native_display_journal_invalid". A
    // failed bind leaves the journal unbound.
    std::optional<NativeDisplayRuntimeRecord> bindDevice(const std::string& deviceInstanceId);
    // False when unbound, for another device, for a generation below the stored one, or when the
    // file is no longer the text this journal last saw. An invalid record throws.
    bool write(const NativeDisplayRuntimeRecord& record);
    // The text last read or written, only while bound to a record and the file still holds
    // exactly that text. Never throws.
    std::optional<std::string> currentText() const noexcept;

private:
    NativeRuntimeJournalAccess access_;
    bool bound_ = false;
    std::string boundDeviceInstanceId_;
    std::optional<std::string> lastText_;
    std::optional<NativeDisplayRuntimeRecord> record_;
};

}  // namespace host
