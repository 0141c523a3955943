/*
 * Draws, checks, encrypts and stores the owner record, and reads it back. loadOrCreate asks the
 * journal access first: stored bytes are decrypted, and with nothing stored a random record is
 * protected, written and read back for comparison. The validity check stands on both sides of the
 * encryption, so an invalid record is neither protected nor handed out. Working copies of the
 * plaintext are wiped along the way, but a returned identity still holds the plain record, which
 * its reader has to clear.
 */
#include "display/journals/owner_identity.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

constexpr char kMagic[] = "ZORVANE1";
constexpr std::u16string_view kDescription = u"Zorvane native display ownership";

[[noreturn]] void identityInvalid() { throw std::runtime_error("native_display_identity_invalid"); }

// Starts at the highest byte and shifts it up, so seven zero bytes followed by 60 hex read as
// 0x6000000000000000. The argument at must not exceed 56, since operator[] checks no bound.
std::uint64_t wordAt(const std::array<std::uint8_t, 64>& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

}  // namespace

std::uint64_t NativeDisplayOwnerRecord::ownerLease() const { return wordAt(bytes, 8); }

void NativeDisplayOwnerRecord::setOwnerLease(std::uint64_t value) {
    // The inverse of wordAt on any host byte order: i = 0 puts the low eight bits in byte 8, i = 7
    // the top eight in byte 15.
    for (std::size_t i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Any word other than 0 selects the second one, at byte 24.
std::uint64_t NativeDisplayOwnerRecord::ownerInstance(int word) const {
    return wordAt(bytes, word == 0 ? 16 : 24);
}

void NativeDisplayOwnerRecord::clear() { secureZero(bytes.data(), bytes.size()); }

bool isValidNativeDisplayOwner(const NativeDisplayOwnerRecord& record) {
    // Compares 8 bytes rather than sizeof kMagic, which is 9 with its terminating zero.
    if (std::memcmp(record.bytes.data(), kMagic, 8) != 0 || record.ownerLease() < kMinimumOwnerLease) return false;
    const std::uint64_t first = record.ownerInstance(0);
    const std::uint64_t second = record.ownerInstance(1);
    if (first == 0 || second == 0 || first == second) return false;
    // ORs the whole owner id together: one bit set anywhere in the 32 bytes is enough to pass.
    std::uint8_t any = 0;
    for (std::size_t i = 32; i < 64; ++i) any |= record.bytes[i];
    return any != 0;
}

bool sameNativeDisplayIdentity(const NativeDisplayOwnerRecord& a, const NativeDisplayOwnerRecord& b) {
    // XOR leaves a one for each differing bit, so difference ends at 0 just when all 32 id bytes
    // agree. Validity is not looked at: two cleared records count as the same.
    std::uint8_t difference = 0;
    for (std::size_t i = 32; i < 64; ++i) difference |= a.bytes[i] ^ b.bytes[i];
    return std::memcmp(a.bytes.data(), b.bytes.data(), 8) == 0 && a.ownerInstance(0) == b.ownerInstance(0) &&
           a.ownerInstance(1) == b.ownerInstance(1) && difference == 0;
}

std::string protectNativeDisplayIdentity(const NativeDisplayOwnerRecord& record, const DpapiAccess& dpapi) {
    if (!isValidNativeDisplayOwner(record)) identityInvalid();
    std::vector<std::uint8_t> blob;
    const std::string_view plain(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
    if (const std::uint32_t error = dpapi.protect(plain, kDescription, true, blob); error != 0) {
        throw WindowsOperationError("Protect native display owner", error);
    }
    // The same cap as on reading, so a blob that unprotect would refuse for its size is never
    // returned for storing.
    if (blob.empty() || blob.size() > kNativeIdentityCap) identityInvalid();
    return std::string(blob.begin(), blob.end());
}

std::string protectNativeDisplayIdentity(const NativeDisplayOwnerRecord& record) {
    return protectNativeDisplayIdentity(record, platformDpapiAccess());
}

NativeDisplayIdentity unprotectNativeDisplayIdentity(const std::string& bytes, const DpapiAccess& dpapi) {
    if (bytes.empty() || bytes.size() > kNativeIdentityCap) identityInvalid();
    std::string plain;
    const std::vector<std::uint8_t> blob(bytes.begin(), bytes.end());
    if (const std::uint32_t error = dpapi.unprotect(blob, plain); error != 0) {
        // The callback had plain by reference, so it is wiped on failure too, whatever was put
        // there.
        secureZero(plain);
        throw WindowsOperationError("Unprotect native display owner", error);
    }
    NativeDisplayIdentity identity;
    // The size is settled before the copy, which therefore fills the 64 bytes exactly; a plaintext
    // of 63 bytes is not copied at all. The wipe comes before the verdict, so it covers both
    // outcomes.
    const bool sized = plain.size() == identity.owner.bytes.size();
    if (sized) std::memcpy(identity.owner.bytes.data(), plain.data(), plain.size());
    secureZero(plain);
    if (!sized || !isValidNativeDisplayOwner(identity.owner)) {
        identity.owner.clear();
        identityInvalid();
    }
    identity.protectedText = bytes;
    return identity;
}

NativeDisplayIdentity unprotectNativeDisplayIdentity(const std::string& bytes) {
    return unprotectNativeDisplayIdentity(bytes, platformDpapiAccess());
}

NativeRuntimeJournalAccess nativeDisplayIdentityFileAccess(const std::u16string& path, JournalTrust trusted,
                                                           JournalFileSystem files, DpapiAccess dpapi) {
    // Compared exactly, letter case included.
    if (journalFileName(path) != u"native-display.dpapi") {
        throw std::runtime_error("native_display_identity_path_invalid");
    }
    // Refuses by throwing and otherwise drops what it decrypted. It owns its copy of dpapi because
    // it lives on in the returned access after this call ends.
    auto validator = [dpapi = std::move(dpapi)](const std::string& text) {
        NativeDisplayIdentity identity = unprotectNativeDisplayIdentity(text, dpapi);
        identity.owner.clear();
    };
    return nativeJournalFileAccess(path, kNativeIdentityCap, std::move(validator), std::move(trusted),
                                   std::move(files));
}

NativeRuntimeJournalAccess nativeDisplayIdentityFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeDisplayIdentityFileAccess(path, std::move(trusted), platformJournalFileSystem(),
                                           platformDpapiAccess());
}

NativeDisplayIdentityJournal::NativeDisplayIdentityJournal(NativeRuntimeJournalAccess access, DpapiAccess dpapi,
                                                           CryptoAccess crypto)
    : access_(std::move(access)), dpapi_(std::move(dpapi)), crypto_(std::move(crypto)) {}

NativeDisplayIdentityJournal::NativeDisplayIdentityJournal(NativeRuntimeJournalAccess access)
    : NativeDisplayIdentityJournal(std::move(access), platformDpapiAccess(), platformCryptoAccess()) {}

NativeDisplayIdentity NativeDisplayIdentityJournal::loadOrCreate() {
    // A stored identity is returned as it is and never rewritten; one that does not decrypt throws
    // here instead of being replaced by a new one.
    if (const std::optional<std::string> stored = access_.read()) return unprotectNativeDisplayIdentity(*stored, dpapi_);
    NativeDisplayOwnerRecord record;
    // Fills all 64 bytes; the magic then overwrites the first eight. A negative status is a
    // failure, as with NTSTATUS.
    if (const std::int32_t status = crypto_.genRandom(record.bytes); status < 0) {
        record.clear();
        throw WindowsOperationError("Create native display owner", static_cast<std::uint32_t>(status));
    }
    std::memcpy(record.bytes.data(), kMagic, 8);
    // Byte 15 is the top byte of the lease, so setting these two bits lifts any random value to
    // the floor or above: 0x05 becomes 0x65, 0x9F becomes 0xFF.
    record.bytes[15] |= 0x60;
    NativeDisplayIdentity identity;
    try {
        identity.protectedText = protectNativeDisplayIdentity(record, dpapi_);
    } catch (...) {
        record.clear();
        throw;
    }
    identity.owner = record;
    record.clear();
    // An expected value of nullopt means that no file may exist yet. The read back then confirms
    // that the file holds exactly this blob before the identity is given out.
    if (!access_.replace(std::nullopt, identity.protectedText) || access_.read() != identity.protectedText) {
        identity.owner.clear();
        throw std::runtime_error("native_display_identity_save_failed");
    }
    return identity;
}

NativeDisplayIdentity NativeDisplayIdentityJournal::readRequired() {
    const std::optional<std::string> stored = access_.read();
    if (!stored) throw std::runtime_error("native_display_identity_missing");
    return unprotectNativeDisplayIdentity(*stored, dpapi_);
}

NativeDisplayIdentity loadNativeDisplayIdentity() {
    // Comes first because the journal file lives below the directories made here.
    ensureHostDataDirectories();
    const std::filesystem::path file = hostDataDirectory() / "private" / "native-display.dpapi";
    NativeDisplayIdentityJournal journal(nativeDisplayIdentityFileAccess(file.u16string(), trustedSystemPathPredicate()));
    return journal.loadOrCreate();
}

}  // namespace host
