// Refused thread starts for a test's scope: the starts of one role in this process throw as a
// start the system refuses does (std::system_error, resource_unavailable_try_again), with its
// record.
#pragma once

#include <cstdint>

#include "foundation/platform/thread_start.h"

namespace host {

namespace testing {

// Refuses `count` starts of `role` for the scope; what it did not use is dropped at its end.
class RefusedThreadStarts {
public:
    RefusedThreadStarts(ThreadRole role, std::uint32_t count) : role_(role) { refuseThreadStarts(role, count); }
    ~RefusedThreadStarts() { refuseThreadStarts(role_, 0); }
    RefusedThreadStarts(const RefusedThreadStarts&) = delete;
    RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
    std::uint32_t left() const { return threadStartRefusalsLeft(role_); }

private:
    ThreadRole role_;
};

}  // namespace testing
}  // namespace host
