#include "accounts/autologon/autologon_access_testing.h"

#include "accounts/autologon/recovery_record.h"
#include "foundation/text/text.h"

namespace host::autologon {
namespace {

std::u16string upper(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return text;
}

std::string valueText(const WinlogonValue& value) {
    if (!value.present) return "-";
    std::string text;
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8);
        if (unit != 0) text += static_cast<char>(unit);
    }
    return text;
}

const std::array<std::uint8_t, 32> kTestKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

void addFakeAccount(FakeMachine& machine, const std::u16string& name, const std::u16string& password) {
    Account account;
    account.userName = name;
    account.domain = u"PC";
    account.sid = u"S-1-5-21-1-2-3-" + toWide(std::to_string(1000 + machine.accounts.size()));
    account.usable = true;
    machine.accounts[upper(name)] = account;
    machine.passwords[upper(name)] = password;
}

void FakeAccess::alive() const {
    if (dead_) throw std::runtime_error("process ended");
}

void FakeAccess::countWrite() {
    alive();
    if (++writes == failWrite) {
        if (crash) dead_ = true;
        throw std::runtime_error("injected write failure");
    }
}

bool FakeAccess::tryLock() {
    alive();
    if (machine_->lockHeldElsewhere) return false;
    locked = true;
    return true;
}

Snapshot FakeAccess::readSnapshot() {
    alive();
    return machine_->state;
}

std::optional<Record> FakeAccess::readRecord() {
    alive();
    if (machine_->recordFile.empty()) return std::nullopt;
    return decodeRecoveryRecord(machine_->recordFile);
}

void FakeAccess::writeRecord(const Record& record) {
    countWrite();
    RecordBuffer buffer;
    encodeRecoveryRecord(buffer.bytes, record);
    machine_->recordFile = buffer.bytes;
    machine_->journal.push_back("record:" + record.state + ":" + (record.stepPending ? "1" : "0"));
}

void FakeAccess::deleteRecord() {
    alive();
    machine_->recordFile.clear();
    machine_->journal.push_back("record:deleted");
}

std::string FakeAccess::revision(const Snapshot& snapshot, const std::optional<Record>& record) {
    alive();
    return revisionText(snapshot, record, kTestKey);
}

Account FakeAccess::verifyCredentials(const std::u16string& userName, const Secret& password) {
    alive();
    const auto it = machine_->accounts.find(upper(userName));
    if (it == machine_->accounts.end()) throw Failure("account_invalid");
    if (machine_->passwords[upper(userName)] != password.text()) throw Failure("credentials_rejected");
    return it->second;
}

Account FakeAccess::lookupAccount(const std::u16string& userName) {
    alive();
    const auto it = machine_->accounts.find(upper(userName));
    return it == machine_->accounts.end() ? Account{} : it->second;
}

void FakeAccess::writeWinlogonValue(std::size_t index, const WinlogonValue& value) {
    if (beforeChange) beforeChange(*machine_);
    countWrite();
    if (index == kDefaultPassword && value.present) throw Failure("invalid_request");
    machine_->state.values[index] = value;
    if (index == kDefaultPassword) machine_->state.defaultPasswordSize = 0;
    machine_->journal.push_back("value:" + std::to_string(index) + ":" + valueText(value));
}

void FakeAccess::storeLsaPassword(bool present, const Secret& password) {
    if (beforeChange) beforeChange(*machine_);
    countWrite();
    machine_->state.lsaPresent = present;
    machine_->state.lsaPassword = present ? password : Secret();
    machine_->journal.push_back(std::string("lsa:") + (present ? "1" : "0"));
}

}  // namespace host::autologon
