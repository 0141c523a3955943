// Arming the capture loop's high-resolution waitable timer.
#pragma once

#include <windows.h>

#include <cstdint>

namespace host {

// Arms the timer once, relative to now, for durationNs in 100-ns units (at least one unit),
// with no period, no completion routine and no resume. Answers whether arming succeeded.
bool armWaitableTimer(HANDLE timer, std::int64_t durationNs);

}  // namespace host
