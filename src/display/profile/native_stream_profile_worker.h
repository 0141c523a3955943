// The worker-side owner of a console stream profile, as the worker's main loop uses it: at the
// end of a session it gives the profile back and says whether that worked.
#pragma once

namespace host {

class NativeStreamProfileWorker {
public:
    virtual ~NativeStreamProfileWorker() = default;
    // true when the profile was restored.
    virtual bool finish() = 0;
};

}  // namespace host
