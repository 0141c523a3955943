// Data protection for secrets kept on disk (the host credential, stored connection requests):
// a blob that only this machine (machine scope) or this user (user scope) can turn back into
// the plaintext. Windows: CryptProtectData / CryptUnprotectData. Linux: AES-256-GCM under a key
// file in the protected private folder (machine scope) or the user's folder (user scope).
// Plaintexts are overwritten with zeros by whoever holds them once used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct DpapiAccess {
    // 0 and the blob, or the Win32 error code.
    std::function<std::uint32_t(std::string_view plaintext, std::u16string_view description, bool machineScope,
                                std::vector<std::uint8_t>& blob)>
        protect;
    // 0 and the plaintext (blobs of either scope), or the Win32 error code.
    std::function<std::uint32_t(const std::vector<std::uint8_t>& blob, std::string& plaintext)> unprotect;
};

DpapiAccess windowsDpapiAccess();
DpapiAccess linuxDpapiAccess();
DpapiAccess platformDpapiAccess();

// Overwrites the bytes with zeros in a way the optimiser keeps.
void secureZero(void* data, std::size_t size);
inline void secureZero(std::string& text) { secureZero(text.data(), text.size()); }
inline void secureZero(std::vector<std::uint8_t>& bytes) { secureZero(bytes.data(), bytes.size()); }
// Zeroes 256 KiB of the stack below the caller's frame: what the calls it made left in their
// frames once they returned (a parser's registers spilled beside a password, a callee's locals).
// Called after the work on a secret, from the frame that started it.
void zeroStackBelowCaller();

}  // namespace host
