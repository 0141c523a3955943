// A worker of the display operations played by a test: it records what the service sent, answers
// from a script, and can run a hook on each request (to release answers or change the world).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual/exchange/host_display_exchange.h"

namespace host::testing {

struct ScriptedDisplayWorker {
    std::mutex mutex;
    std::vector<std::string> sent;
    std::deque<std::optional<std::string>> replies;  // nothing: that read fails
    std::function<void(const std::string& request)> onSend;
    int launches = 0;
    bool exited = true;          // what end() answers
    std::function<void()> failLaunch;  // throws when set
    std::vector<std::uint32_t> jobEnds;  // the exit codes the worker's job was ended with
    std::uint32_t jobHandleError = 0;    // not 0: no terminator, with this error

    // Starts a link to this worker (the launcher of the access tables).
    DisplayWorkerLauncher launcher();
    void script(std::initializer_list<std::optional<std::string>> next);
    void push(std::optional<std::string> reply);
    // The "type" of every request sent so far.
    std::vector<std::string> types();
};

}  // namespace host::testing
