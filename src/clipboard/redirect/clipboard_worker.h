// The worker's side of clipboard redirection for one stream session, as the worker's main loop
// and its dispatch see it: it takes the session's "clip.packet" payloads and, when destroyed,
// stops and joins its own threads before anything else of the worker goes away.
#pragma once

#include <cstdint>

#include "foundation/json.h"

namespace zorvane::clipboard {

class ClipboardWorker {
public:
    virtual ~ClipboardWorker() = default;
    // One "clip.packet" payload (clipboard.* protocol) of the given relay generation.
    virtual void handleMessage(const host::Json& payload, std::uint64_t generation) = 0;
};

}  // namespace zorvane::clipboard
