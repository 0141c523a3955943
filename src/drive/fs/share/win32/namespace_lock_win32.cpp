#include <windows.h>

#include "drive/fs/share/namespace_lock.h"

namespace host::drive::fs {

static_assert(sizeof(SRWLOCK) == sizeof(void*));

namespace {
PSRWLOCK srwOf(void** state) { return reinterpret_cast<PSRWLOCK>(state); }
}  // namespace

NamespaceLock::NamespaceLock() { InitializeSRWLock(srwOf(&state_)); }
NamespaceLock::~NamespaceLock() = default;
void NamespaceLock::lock() { AcquireSRWLockExclusive(srwOf(&state_)); }
void NamespaceLock::unlock() { ReleaseSRWLockExclusive(srwOf(&state_)); }
void NamespaceLock::lock_shared() { AcquireSRWLockShared(srwOf(&state_)); }
void NamespaceLock::unlock_shared() { ReleaseSRWLockShared(srwOf(&state_)); }

}  // namespace host::drive::fs
