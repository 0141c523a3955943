/*
 * Backs the lock with a heap-allocated std::shared_mutex behind an untyped pointer: many shared
 * holders or one exclusive holder, and a thread that already holds it must not take it again.
 */
#include <shared_mutex>

#include "drive/fs/share/namespace_lock.h"

namespace host::drive::fs {

namespace {
std::shared_mutex& mutexOf(void* state) { return *static_cast<std::shared_mutex*>(state); }
}  // namespace

NamespaceLock::NamespaceLock() : state_(new std::shared_mutex) {}
NamespaceLock::~NamespaceLock() { delete static_cast<std::shared_mutex*>(state_); }
void NamespaceLock::lock() { mutexOf(state_).lock(); }
void NamespaceLock::unlock() { mutexOf(state_).unlock(); }
void NamespaceLock::lock_shared() { mutexOf(state_).lock_shared(); }
void NamespaceLock::unlock_shared() { mutexOf(state_).unlock_shared(); }

}  // namespace host::drive::fs
