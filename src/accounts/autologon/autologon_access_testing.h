// An in-memory machine behind the autologon access for tests: Winlogon values, LSA secret,
// policy flag, the record (kept encoded, as the file would be), accounts, and a journal of
// every change. A write can be made to fail, or to be the last thing a killed process does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/autologon/autologon_types.h"

namespace host::autologon {

// What survives the process: the machine and the record file.
struct FakeMachine {
    Snapshot state;                       // the live configuration (its lsaPassword is the LSA secret)
    std::vector<std::uint8_t> recordFile;  // encoded record; empty: no file
    bool lockHeldElsewhere = false;
    std::map<std::u16string, Account> accounts;  // by upper-cased name
    std::map<std::u16string, std::u16string> passwords;
    std::vector<std::string> journal;  // "value:<index>:<text>", "lsa:<present>", "record:<state>:<stepPending>"
};

class FakeAccess : public Access {
public:
    explicit FakeAccess(std::shared_ptr<FakeMachine> machine) : machine_(std::move(machine)) {}

    bool administrator = true;
    // 1-based number of the write (Winlogon value, LSA, record) that fails; 0: none.
    int failWrite = 0;
    // With failWrite: the process dies there; every later call throws too.
    bool crash = false;
    // Runs before each Winlogon or LSA change (an outside edit between two steps).
    std::function<void(FakeMachine&)> beforeChange;
    int writes = 0;
    bool locked = false;

    bool isAdministrator() override { return administrator; }
    bool tryLock() override;
    void unlock() override { locked = false; }
    Snapshot readSnapshot() override;
    std::optional<Record> readRecord() override;
    void writeRecord(const Record& record) override;
    void deleteRecord() override;
    std::string revision(const Snapshot& snapshot, const std::optional<Record>& record) override;
    Account verifyCredentials(const std::u16string& userName, const Secret& password) override;
    Account lookupAccount(const std::u16string& userName) override;
    LogonObservation observeLogon(const Account&) override { return {}; }
    void writeWinlogonValue(std::size_t index, const WinlogonValue& value) override;
    void storeLsaPassword(bool present, const Secret& password) override;

private:
    void countWrite();
    void alive() const;
    std::shared_ptr<FakeMachine> machine_;
    bool dead_ = false;
};

// Adds a usable local account "alice" (password "pw-alice") on computer "PC".
void addFakeAccount(FakeMachine& machine, const std::u16string& name, const std::u16string& password);

}  // namespace host::autologon
