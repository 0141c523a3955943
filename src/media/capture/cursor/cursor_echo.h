// The cursor echo: while the client asks for it, a thread samples the system cursor at a high
// rate (every 2 ms for a stream), independently of the video frame rate, and hands each sample
// to the stream's echo handler, which sends a state record when the position moved. The agent's
// watch word says whether echo is on (0 off, otherwise the request's generation); a new
// generation tells the handler to forget what it last echoed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/time/clocks.h"
#include "input/remote_input.h"
#include "media/capture/cursor/cursor_records.h"

namespace host {

class CursorEcho {
 public:
  using Query = std::function<cursor::Observation()>;
  using Sink = std::function<void(const cursor::Observation&, bool generationChanged)>;

  // The interval (microseconds) is raised to at least 500. `wake` (may be null) is set whenever
  // the watch word changes; `pace` paces the samples, by default on a high-resolution timer of the
  // echo's own where the machine has one (without, the last millisecond of each wait spins).
  // Throws std::runtime_error "Invalid cursor echo" when a function is missing.
  CursorEcho(std::atomic<std::uint32_t>& watchWord, InputWake* wake, Query query, Sink sink, std::uint64_t intervalUs,
             PreciseWaitAccess pace = platformPreciseWait());
  // Stops and joins the thread.
  ~CursorEcho();
  CursorEcho(const CursorEcho&) = delete;
  CursorEcho& operator=(const CursorEcho&) = delete;

  std::uint64_t intervalUs() const { return intervalUs_; }
  std::uint64_t ticks() const { return ticks_.load(); }

 private:
  void run();

  std::atomic<std::uint32_t>& watchWord_;
  InputWake* wake_;
  Query query_;
  Sink sink_;
  std::uint64_t intervalUs_;
  PreciseWaitAccess pace_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> ticks_{0};
  std::thread thread_;
};

}  // namespace host
