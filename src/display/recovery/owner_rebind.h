// Moves the owner identity record to a fresh owner lease exactly once: a compare-and-swap of the
// protected file that recognises its own finished result, so a retirement interrupted after the
// move can repeat it with the same inputs.
#pragma once

#include <cstdint>
#include <functional>

#include "display/journals/journal_file_access.h"
#include "display/journals/owner_identity.h"
#include "foundation/crypto/dpapi.h"

namespace host {

// True when the file now holds before's identity under the replacement lease and check() still
// holds; never throws. Already rotated: true without a write.
bool rebindNativeDisplayOwner(const NativeRuntimeJournalAccess& identityFile, const DpapiAccess& dpapi,
                              const NativeDisplayIdentity& before, std::uint64_t replacement,
                              const std::function<bool()>& check);
bool rebindNativeDisplayOwner(const NativeRuntimeJournalAccess& identityFile, const NativeDisplayIdentity& before,
                              std::uint64_t replacement, const std::function<bool()>& check);

}  // namespace host
