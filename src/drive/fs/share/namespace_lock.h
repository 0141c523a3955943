// The reader/writer lock of a share's namespace: taken shared by most callbacks, exclusive by a
// rename, and held across waits for the client. Windows: a slim reader/writer lock (SRWLOCK);
// Linux: std::shared_mutex. Meets the standard's SharedMutex requirements.
#pragma once

namespace host::drive::fs {

class NamespaceLock {
public:
    NamespaceLock();
    ~NamespaceLock();
    NamespaceLock(const NamespaceLock&) = delete;
    NamespaceLock& operator=(const NamespaceLock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    void* state_ = nullptr;  // the SRWLOCK itself (one pointer-sized word), or the Linux mutex
};

}  // namespace host::drive::fs
