/*
 * Replaces the owner lease inside the protected identity file after proving that the file still
 * holds the caller's snapshot. The snapshot is decoded, the file is read through its journal, the
 * new text is swapped in against the old one, and the result is read back. The caller's check()
 * gates the start, the write and a successful return, so state that changes midway stops the move.
 * The overload without a DpapiAccess passes the platform's.
 */
#include "display/recovery/owner_rebind.h"

#include "foundation/crypto/crypto.h"

namespace host {
namespace {

// Wipes the decoded records it was given when the rebind returns.
struct Wiped {
    // The array behind this list lives as long as the struct only through brace initialisation in
    // place; a constructor taking the list would leave it dangling.
    std::initializer_list<NativeDisplayOwnerRecord*> records;
    ~Wiped() {
        for (NativeDisplayOwnerRecord* record : records) record->clear();
    }
};

}  // namespace

bool rebindNativeDisplayOwner(const NativeRuntimeJournalAccess& identityFile, const DpapiAccess& dpapi,
                              const NativeDisplayIdentity& before, std::uint64_t replacement,
                              const std::function<bool()>& check) {
    NativeDisplayIdentity decoded;
    NativeDisplayIdentity current;
    NativeDisplayIdentity written;
    NativeDisplayOwnerRecord moved;
    const Wiped wiped{{&decoded.owner, &current.owner, &written.owner, &moved}};
    try {
        const std::uint64_t previous = before.owner.ownerLease();
        if (!isValidNativeDisplayOwner(before.owner) || replacement < kMinimumOwnerLease || replacement == previous ||
            !check()) {
            return false;
        }
        decoded = unprotectNativeDisplayIdentity(before.protectedText, dpapi);
        if (!sameNativeDisplayIdentity(decoded.owner, before.owner) || decoded.owner.ownerLease() != previous) return false;
        NativeDisplayIdentityJournal journal(identityFile, dpapi, platformCryptoAccess());
        current = journal.readRequired();
        if (!sameNativeDisplayIdentity(current.owner, before.owner)) return false;
        // The same identity on the new lease is an earlier run's finished move, even though its
        // text differs from the snapshot's.
        if (current.owner.ownerLease() == replacement) return check() && identityFile.read() == current.protectedText;
        if (current.protectedText != before.protectedText || current.owner.ownerLease() != previous) return false;
        moved = before.owner;
        moved.setOwnerLease(replacement);
        const std::string text = protectNativeDisplayIdentity(moved, dpapi);
        if (!check() || identityFile.read() != before.protectedText || !identityFile.replace(before.protectedText, text)) {
            return false;
        }
        // A failure from here on returns false with the new text possibly on disk; a repeat with
        // the same inputs then ends at the replacement branch above.
        written = journal.readRequired();
        if (written.protectedText != text || written.owner.ownerLease() != replacement ||
            !sameNativeDisplayIdentity(written.owner, before.owner)) {
            return false;
        }
        return check() && identityFile.read() == text;
    } catch (...) {
        return false;
    }
}

bool rebindNativeDisplayOwner(const NativeRuntimeJournalAccess& identityFile, const NativeDisplayIdentity& before,
                              std::uint64_t replacement, const std::function<bool()>& check) {
    return rebindNativeDisplayOwner(identityFile, platformDpapiAccess(), before, replacement, check);
}

}  // namespace host
