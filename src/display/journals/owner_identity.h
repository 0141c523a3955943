// The 64-byte record that proves the service owns its virtual display outputs, created once per
// machine from random bytes and kept in native-display.dpapi under machine-scope DPAPI.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "display/journals/journal_file_access.h"
#include "foundation/crypto/crypto.h"
#include "foundation/crypto/dpapi.h"

namespace host {

inline constexpr std::uint64_t kMinimumOwnerLease = 0x6000000000000000ULL;
inline constexpr std::size_t kNativeIdentityCap = 8192;

// Bytes 0..7 "ZORVANE1", 8..15 ownerLease, 16..31 the two ownerInstance words, 32..63 ownerId;
// little-endian.
struct NativeDisplayOwnerRecord {
    std::array<std::uint8_t, 64> bytes{};

    std::uint64_t ownerLease() const;
    void setOwnerLease(std::uint64_t value);
    std::uint64_t ownerInstance(int word) const;
    void clear();
};

// A decrypted owner record held by its reader: its 64 bytes are cleared when it goes, on every
// way out of the scope that holds it.
class HeldOwnerRecord {
public:
    explicit HeldOwnerRecord(const NativeDisplayOwnerRecord& record) : record_(record) {}
    ~HeldOwnerRecord() { record_.clear(); }
    HeldOwnerRecord(const HeldOwnerRecord&) = delete;
    HeldOwnerRecord& operator=(const HeldOwnerRecord&) = delete;

    const NativeDisplayOwnerRecord& get() const { return record_; }
    const NativeDisplayOwnerRecord* operator->() const { return &record_; }

private:
    NativeDisplayOwnerRecord record_;
};

struct NativeDisplayIdentity {
    std::string protectedText;  // the file's bytes
    NativeDisplayOwnerRecord owner;
};

bool isValidNativeDisplayOwner(const NativeDisplayOwnerRecord& record);
// Magic, instance words and owner id; the lease is replaced over time and takes no part.
bool sameNativeDisplayIdentity(const NativeDisplayOwnerRecord& a, const NativeDisplayOwnerRecord& b);

// Throws "native_display_identity_invalid", or WindowsOperationError "Protect native display owner".
std::string protectNativeDisplayIdentity(const NativeDisplayOwnerRecord& record, const DpapiAccess& dpapi);
std::string protectNativeDisplayIdentity(const NativeDisplayOwnerRecord& record);
// Throws "native_display_identity_invalid", or WindowsOperationError "Unprotect native display owner".
NativeDisplayIdentity unprotectNativeDisplayIdentity(const std::string& bytes, const DpapiAccess& dpapi);
NativeDisplayIdentity unprotectNativeDisplayIdentity(const std::string& bytes);

// Cap 8192, validated by decrypting; a file of another name throws
// "native_display_identity_path_invalid".
NativeRuntimeJournalAccess nativeDisplayIdentityFileAccess(const std::u16string& path, JournalTrust trusted,
                                                           JournalFileSystem files, DpapiAccess dpapi);
NativeRuntimeJournalAccess nativeDisplayIdentityFileAccess(const std::u16string& path, JournalTrust trusted);

class NativeDisplayIdentityJournal {
public:
    NativeDisplayIdentityJournal(NativeRuntimeJournalAccess access, DpapiAccess dpapi, CryptoAccess crypto);
    explicit NativeDisplayIdentityJournal(NativeRuntimeJournalAccess access);

    // The stored identity; the first call on a machine draws, protects and stores a new one.
    // Throws "native_display_identity_save_failed" when another writer got there first.
    NativeDisplayIdentity loadOrCreate();
    // Throws "native_display_identity_missing" when there is no file.
    NativeDisplayIdentity readRequired();

private:
    NativeRuntimeJournalAccess access_;
    DpapiAccess dpapi_;
    CryptoAccess crypto_;
};

// loadOrCreate on native-display.dpapi in the host data directory's private folder.
NativeDisplayIdentity loadNativeDisplayIdentity();

}  // namespace host
