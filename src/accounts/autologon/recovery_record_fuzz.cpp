// libFuzzer target for the autologon recovery record as the tool reads it back after the
// protection is taken off: a crash, a full disk or another writer may have left any bytes (up
// to the reader's bound of 131 072). Every refusal must be the Failure "recovery_invalid"; a
// record the consistency rules pass must encode to exactly the bytes it was read from and have
// a revision (the reader leaves the writer's rule on the DefaultPassword value's data to the
// consistency rules, so an inconsistent record may fail to encode).
// Fuzz sources: recovery_record.cpp autologon_types.cpp crypto/crypto.cpp crypto/linux/crypto_access.cpp
// Fuzz sources: dpapi.cpp text.cpp
// Fuzz sources: hresult_check.cpp
// Fuzz options: -max_len=140000
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "accounts/autologon/recovery_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace host::autologon;
    if (size > kRecordMaxBytes) return 0;
    Record record;
    try {
        record = decodeRecoveryRecord(std::span<const std::uint8_t>(data, size));
    } catch (const Failure& failure) {
        if (failure.code() != "recovery_invalid") std::abort();
        return 0;
    }
    bool consistent = true;
    try {
        validateRecoveryRecord(record);
    } catch (const Failure& failure) {
        if (failure.code() != "recovery_invalid") std::abort();
        consistent = false;
    }
    if (consistent) {
        RecordBuffer again;
        encodeRecoveryRecord(again.bytes, record);
        if (again.bytes.size() != size || !std::equal(again.bytes.begin(), again.bytes.end(), data)) std::abort();
    }
    (void)isRecordSettled(record);
    (void)sameSnapshotIgnoringPolicy(record.baseline, record.committed);
    // The revision encodes the record: an inconsistent one may be refused as the encoding is.
    static const std::array<std::uint8_t, 32> key{};
    try {
        if (!isLowerHex64(revisionText(record.committed, record, key))) std::abort();
    } catch (const Failure& failure) {
        if (consistent || failure.code() != "recovery_invalid") std::abort();
    }
    return 0;
}
