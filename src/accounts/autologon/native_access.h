// The autologon access bound to the machine: the process token, the named mutex
// "Global\ZorvaneHost.WindowsAutologon", the Winlogon values, the LSA secret, the logon policy,
// the account database, the console user, and the DPAPI-protected recovery record and revision
// key in the host data directory's private folder. One object per request or mode run;
// destroying it releases a lock still held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "accounts/autologon/autologon_platform.h"
#include "accounts/autologon/autologon_types.h"
#include "accounts/local_accounts.h"
#include "foundation/files/protected_file.h"

namespace host {
class ConnectionGuard;
}

namespace host::autologon {

inline constexpr char16_t kAutologonLockName[] = u"Global\\ZorvaneHost.WindowsAutologon";

// <host data directory>\private\windows-autologon.dpapi
std::filesystem::path autologonRecordPath();
// <host data directory>\private\windows-autologon-revision.key: the revision's DPAPI-protected
// machine key.
std::filesystem::path autologonRevisionKeyPath();

// True when the logon policy prevents automatic logon. Throws Failure "state_unavailable".
bool readLogonPolicyBlocks(const AutologonPlatform& platform);
// The snapshot as the platform shows it. Throws Failure "state_unavailable".
Snapshot readPlatformSnapshot(const AutologonPlatform& platform);

class NativeAccess : public Access {
public:
    NativeAccess();
    NativeAccess(AutologonPlatform platform, LocalAccountApi accounts);
    // With the file calls of the record's and the revision key's replacements.
    NativeAccess(AutologonPlatform platform, LocalAccountApi accounts, ProtectedFileAccess files);
    ~NativeAccess() override;
    NativeAccess(const NativeAccess&) = delete;
    NativeAccess& operator=(const NativeAccess&) = delete;

    bool isAdministrator() override;
    bool tryLock() override;
    void unlock() override;
    Snapshot readSnapshot() override;
    std::optional<Record> readRecord() override;
    void writeRecord(const Record& record) override;
    void deleteRecord() override;
    std::string revision(const Snapshot& snapshot, const std::optional<Record>& record) override;
    Account verifyCredentials(const std::u16string& userName, const Secret& password) override;
    Account lookupAccount(const std::u16string& userName) override;
    LogonObservation observeLogon(const Account& account) override;
    void writeWinlogonValue(std::size_t index, const WinlogonValue& value) override;
    void storeLsaPassword(bool present, const Secret& password) override;

private:
    AutologonPlatform platform_;
    LocalAccountApi accounts_;
    ProtectedFileAccess files_;
    std::unique_ptr<ConnectionGuard> guard_;
    std::vector<std::uint8_t> revisionKey_;  // zeroed when the object ends
};

// Releases the lock held by the access (the startup recovery's form of unlock).
void releaseAutologonLock(NativeAccess& access);

}  // namespace host::autologon
