#pragma once

// The stream profile as the console-profile end to ends' waits read it.
#include <optional>
#include <string>

#include "display/journals/stream_profile/stream_profile_record.h"

namespace host::testing {

// A wait polls a file that seldom changes, and its parse is costly: unchanged text, same record.
// Text that does not parse reads as no record, as a missing file does.
class StreamProfileCache {
public:
    std::optional<NativeStreamProfileRecord> parse(const std::string& text) {
        if (text_ == text) return record_;
        std::optional<NativeStreamProfileRecord> record;
        try {
            record = parseNativeStreamProfile(text);
        } catch (...) {
        }
        text_ = text;
        record_ = record;
        return record;
    }

private:
    std::optional<std::string> text_;
    std::optional<NativeStreamProfileRecord> record_;
};

}  // namespace host::testing
