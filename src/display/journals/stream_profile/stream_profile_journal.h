// The worker's holder of native-stream-profile.json, bound to one virtual display as the
// baseline and runtime journals are. It has its own mutex: the worker's threads share it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "display/journals/journal_file_access.h"
#include "display/journals/stream_profile/stream_profile_record.h"

namespace host {

class NativeStreamProfileJournal {
public:
    explicit NativeStreamProfileJournal(NativeRuntimeJournalAccess access);

    // The first bind reads the file and refuses one of another device; later binds must name the
    // same device and read nothing. Every refusal is "native_stream_journal_invalid" (or the
    // read's and parser's error) and leaves the journal unbound.
    std::optional<NativeStreamProfileRecord> bindDevice(const std::string& deviceInstanceId);
    // The next revision through a compare-and-swap on the text last read or written: false when
    // unbound, for another device, or when the file changed behind this journal. An invalid record
    // throws the writer's error. Which revision may follow which is the stream profile's decision.
    bool write(const NativeStreamProfileRecord& record);
    // The text last read or written.
    std::optional<std::string> lastText() const;

private:
    mutable std::mutex mutex_;
    NativeRuntimeJournalAccess access_;
    bool bound_ = false;
    std::string boundDeviceInstanceId_;
    std::optional<std::string> lastText_;
    std::optional<NativeStreamProfileRecord> record_;
};

}  // namespace host
