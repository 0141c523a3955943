// The autologon recovery record's binary form (little-endian 32-bit numbers, length-prefixed
// UTF-8 texts), its consistency rules, the snapshot tests the tool modes use, and the revision
// of a configuration. Every buffer that holds an encoded record reserves kRecordBufferReserve
// bytes up front and never grows, so the LSA password in it lives in one block zeroed at the end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accounts/autologon/autologon_types.h"

namespace host::autologon {

inline constexpr std::size_t kRecordBufferReserve = 196608;   // append limit
inline constexpr std::size_t kRecordMaxBytes = 131072;        // a finished record, decrypted
inline constexpr std::size_t kRecordTextMaxBytes = 8192;
inline constexpr char kRevisionLabel[] = "zorvane-windows-autologon-revision-v1";

// A byte buffer that zeroes itself when released.
class RecordBuffer {
public:
    RecordBuffer() { bytes.reserve(kRecordBufferReserve); }
    ~RecordBuffer();
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
    std::vector<std::uint8_t> bytes;
};

// Appends; each refuses (Failure "recovery_invalid") what would pass the 196 608-byte limit.
void appendRecoveryUint32(std::vector<std::uint8_t>& buffer, std::uint32_t value);
void appendRecoveryUtf8(std::vector<std::uint8_t>& buffer, std::string_view text);
void appendRecoveryString(std::vector<std::uint8_t>& buffer, std::u16string_view text);
void encodeSnapshot(std::vector<std::uint8_t>& buffer, const Snapshot& snapshot);
// Appends the record; refuses a result of more than 131 072 bytes.
void encodeRecoveryRecord(std::vector<std::uint8_t>& buffer, const Record& record);
// The record of exactly these bytes; Failure "recovery_invalid" otherwise.
Record decodeRecoveryRecord(std::span<const std::uint8_t> bytes);

// Throws Failure "recovery_invalid" when a rule fails.
void validateRecoveryRecord(const Record& record);
bool isSnapshotClean(const Snapshot& snapshot);
bool sameSnapshotIgnoringPolicy(const Snapshot& a, const Snapshot& b);
bool isRecordSettled(const Record& record);

// The revision input: the label, the snapshot, its DefaultPassword size, the record flag and
// the record. Appended into the given (reserved) buffer.
void appendRevisionInput(std::vector<std::uint8_t>& buffer, const Snapshot& snapshot,
                         const std::optional<Record>& record);

// HMAC-SHA-256 (RFC 2104) of the data under a 32-byte key through the system's SHA-256.
std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// The revision: 64 lower-case hexadecimal digits of the keyed digest of the revision input. The
// key stays on the machine, so a revision handed to the settings program cannot be used to test
// guesses of the LSA password it covers.
std::string revisionText(const Snapshot& snapshot, const std::optional<Record>& record,
                         std::span<const std::uint8_t> machineKey);

bool isLowerHex64(std::string_view text);

}  // namespace host::autologon
