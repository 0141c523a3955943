// What a worker stream sent through its agent link, with waits for what a test needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stream/worker/worker_stream.h"

namespace host::testing {

struct RecordingAgent {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint8_t>> media;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
    bool stopped = false;

    StreamAgentLink link() {
        StreamAgentLink l;
        l.sendText = [this](const std::string& t) { record([&] { texts.push_back(t); }); };
        l.sendMedia = [this](std::vector<std::uint8_t> f) { record([&] { media.push_back(std::move(f)); }); };
        l.takeKeyFrameRequest = [] { return false; };
        l.takeRecoverRequest = [] { return std::uint64_t{0}; };
        l.streamEvent = [this](std::uint32_t c, std::uint32_t v) { record([&] { events.emplace_back(c, v); }); };
        l.stopped = [this] { record([&] { stopped = true; }); };
        return l;
    }
    template <typename F>
    void record(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
    // Waits (bounded) until the predicate holds under the lock.
    template <typename P>
    bool waitFor(P&& predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return predicate(); });
    }
    // Under the lock: how many sent texts start with `prefix`.
    std::size_t countOf(const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& t : texts) n += t.rfind(prefix, 0) == 0;
        return n;
    }
};

}  // namespace host::testing
