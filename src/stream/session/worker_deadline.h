// The deadline a stream session holds with its worker while it waits for the worker to lay out
// or change its display: which start or request arms it, for how long, and which of the worker's
// answers ends it. A session has at most one pending at a time. While one is pending the session
// thread's reads wait for it instead of their idle time-out and a pause in the video is no stall;
// a deadline that passes ends the session, so each must end with the answer it waits for.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "pipe/pipe_frame.h"

namespace host {

enum class WorkerDeadlineKind : std::uint8_t {
    none,
    tracksStart,      // a tracks session's start
    initialViewport,  // a start with its own viewport
    displayV2Start,   // a display v2 start without a viewport of its own, outside tracks mode
    streamResize,     // a client's "stream.resize" the bridge admitted
    tracksResize,     // a client's "stream.tracks.resize" the bridge admitted
};

struct WorkerDeadlineRule {
    WorkerDeadlineKind kind;
    const char* name;
    std::int64_t lengthMs;
    const char* endedBy;  // the worker's answer that ends it
};

inline constexpr std::array<WorkerDeadlineRule, 5> kWorkerDeadlineRules{{
    {WorkerDeadlineKind::tracksStart, "tracks start", 90000,
     "the worker's first \"stream.tracks.info\", which describes the starting tracks"},
    {WorkerDeadlineKind::initialViewport, "initial viewport", 90000,
     "the first \"stream.info\" at the viewport the start asked for"},
    {WorkerDeadlineKind::displayV2Start, "display v2 start", 90000,
     "the worker's answer to \"worker.v2.start\""},
    {WorkerDeadlineKind::streamResize, "stream resize", 90000,
     "the \"stream.info\" or \"stream.resize.failed\" of the resize"},
    {WorkerDeadlineKind::tracksResize, "tracks resize", 90000,
     "the \"stream.tracks.info\" of the new layout, or its \"stream.tracks.resize.failed\""},
}};

constexpr const WorkerDeadlineRule& workerDeadlineRule(WorkerDeadlineKind kind) {
    for (const WorkerDeadlineRule& rule : kWorkerDeadlineRules)
        if (rule.kind == kind) return rule;
    return kWorkerDeadlineRules[0];
}

// Steady-clock milliseconds (the clock the service and the worker share), 0 for none. Any
// thread may arm, end or read it.
class WorkerDeadline {
public:
    // Arms `kind` for its length from nowMs; whatever was pending gives way to it.
    void arm(WorkerDeadlineKind kind, std::int64_t nowMs);
    // Arms `kind` until dueMs, a deadline its request keeps itself; 0 ends it.
    void armUntil(WorkerDeadlineKind kind, std::int64_t dueMs);
    // The answer the pending deadline waited for came, or the session stops: nothing is pending.
    void end();
    // The answer `kind` waits for came: ends the deadline only when `kind` is the one pending.
    void end(WorkerDeadlineKind kind);

    std::int64_t dueMs() const { return dueMs_.load(); }
    WorkerDeadlineKind kind() const;
    // The pending deadline when it is due at nowMs, else none: read at once, so that one ended
    // meanwhile is never named.
    WorkerDeadlineKind passedAt(std::int64_t nowMs) const;
    // What the pipe transfers of the session wait for; read on every tick.
    const PipeDeadline* transferDeadline() const { return &dueMs_; }

private:
    mutable std::mutex mutex_;  // leaf: orders arm and end; readers of the value take none
    PipeDeadline dueMs_{0};
    WorkerDeadlineKind kind_ = WorkerDeadlineKind::none;
};

}  // namespace host
