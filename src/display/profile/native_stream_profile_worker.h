// The worker-side owner of a console stream profile, as the worker's main loop uses it: a
// session's start takes the console for the profile, and at the end of the session it gives the
// profile back and says whether that worked.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/text/json.h"

namespace host {

class NativeStreamProfileWorker {
public:
    virtual ~NativeStreamProfileWorker() = default;
    // Takes the console for the session start request; false with reason() (and win32Error()).
    virtual bool begin(const Json& request, const std::string& operation, bool trackProfileAllowed) = 0;
    // true when the profile was restored.
    virtual bool finish() = 0;
    // Takes over the profile an earlier worker left ("worker.profile.recover") and gives the
    // console back; true when it is restored or there was none. Runs once; never throws.
    virtual bool recover(const Json& request) = 0;
    virtual const std::string& reason() const = 0;
    virtual std::uint32_t win32Error() const = 0;
};

}  // namespace host
