// A file's change stamp: tells, without reading the file, whether it is still the one seen
// before (volume, file id, write and change times, size, attributes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace host {

struct MachineFileStamp {
    std::uint64_t volumeSerialNumber = 0;
    std::array<std::uint8_t, 16> fileId{};
    std::int64_t lastWriteTime = 0;
    std::int64_t changeTime = 0;
    std::int64_t fileSize = 0;
    std::uint32_t fileAttributes = 0;
    friend bool operator==(const MachineFileStamp&, const MachineFileStamp&) = default;
};

// The stamp of the file at path; nothing when it cannot be taken. Never throws.
std::optional<MachineFileStamp> readMachineFileStamp(const std::u16string& path);

}  // namespace host
