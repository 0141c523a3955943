#include "accounts/autologon/recovery_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace host::autologon {
namespace {

Record ownedRecord() {
    Snapshot clean;
    clean.values[kAutoAdminLogon] = winlogonStringValue(u"0");
    Snapshot owned = clean;
    owned.values[kAutoAdminLogon] = winlogonStringValue(u"1");
    owned.values[kDefaultUserName] = winlogonStringValue(u"alice");
    owned.lsaPresent = true;
    owned.lsaPassword = Secret(u"pw-secret");
    Record r;
    r.operationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    r.action = "apply";
    r.state = "owned";
    r.account = {u"alice", u"PC", u"S-1-5-21-1-2-3-1001", true};
    r.baseline = clean;
    r.committed = owned;
    r.pending = owned;
    return r;
}

std::vector<std::uint8_t> encoded(const Record& record) {
    RecordBuffer buffer;
    encodeRecoveryRecord(buffer.bytes, record);
    return buffer.bytes;
}

// The bytes with the first occurrence of `text` (as UTF-8) changed by `change`.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes, const std::string& text,
                                  void (*change)(std::vector<std::uint8_t>&, std::size_t)) {
    const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    EXPECT_NE(at, bytes.end()) << text;
    if (at != bytes.end()) change(bytes, static_cast<std::size_t>(at - bytes.begin()));
    return bytes;
}

TEST(RecoveryRecord, ReadsBackWhatWasWritten) {
    const Record record = ownedRecord();
    EXPECT_EQ(decodeRecoveryRecord(encoded(record)), record);
    EXPECT_NO_THROW(validateRecoveryRecord(record));
}

TEST(RecoveryRecord, EveryDamagedRecordIsRefusedAsInvalid) {
    const std::vector<std::uint8_t> good = encoded(ownedRecord());
    const auto invalidUtf8 = [](std::vector<std::uint8_t>& b, std::size_t at) { b[at] = 0xff; };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> extra = good;
    extra.push_back(0);
    std::vector<std::uint8_t> version3 = good;
    version3[0] = 3;
    const Case cases[] = {
        {"empty", {}},
        {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"a byte left over", extra},
        {"version 3", version3},
        {"user name not UTF-8", patched(good, "alice", invalidUtf8)},
        {"LSA password not UTF-8", patched(good, "pw-secret", invalidUtf8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodeRecoveryRecord(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), "recovery_invalid");
        } catch (const std::exception& other) {
            ADD_FAILURE() << "refused as " << other.what();
        }
    }
}

}  // namespace
}  // namespace host::autologon
