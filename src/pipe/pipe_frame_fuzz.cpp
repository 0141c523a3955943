// libFuzzer target for the pipe frame reader: the input is what arrives on a worker pipe, read
// frame by frame until the reader refuses or the bytes run out, once with every read completing
// at once and once in pieces of at most three bytes that complete after a wait. Both must read
// the same frames; each frame must keep the bounds, and writing it again must give back exactly
// the bytes it was read from.
// Fuzz sources: pipe_frame.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "pipe/pipe_frame.h"

namespace {

using host::PipeIoStatus;
using host::PipeWaitStatus;

struct Bytes : host::PipeEndpoint {
  std::vector<std::uint8_t> data;
  std::size_t at = 0;
};

// Reads serve the input; writes append to `data`. In pieces mode every read is pending first
// and moves at most three bytes when its wait completes.
host::PipeIoAccess access(bool pieces) {
  host::PipeIoAccess a;
  a.steadyMs = [] { return std::int64_t{0}; };
  a.cancelAndClose = [](const host::PipeHandle&) {};
  a.open = [pieces](const host::PipeHandle& pipe, bool write) {
    auto op = std::make_unique<host::PipeOperation>();
    auto* bytes = static_cast<Bytes*>(pipe.get());
    auto pending = std::make_shared<std::pair<std::uint8_t*, std::uint32_t>>(nullptr, 0);
    const auto move = [bytes, write](std::uint8_t* buffer, std::uint32_t count, std::uint32_t& moved) {
      if (write) {
        bytes->data.insert(bytes->data.end(), buffer, buffer + count);
        moved = count;
        return PipeIoStatus::completed;
      }
      if (bytes->at >= bytes->data.size()) return PipeIoStatus::failed;  // the pipe broke
      moved = static_cast<std::uint32_t>(std::min<std::size_t>(count, bytes->data.size() - bytes->at));
      std::memcpy(buffer, bytes->data.data() + bytes->at, moved);
      bytes->at += moved;
      return PipeIoStatus::completed;
    };
    op->issue = [=](std::uint8_t* buffer, std::uint32_t count, std::uint32_t& moved) {
      if (!pieces || write) return move(buffer, count, moved);
      *pending = {buffer, std::min<std::uint32_t>(count, 3)};
      return PipeIoStatus::pending;
    };
    op->wait = [](host::WaitableHandle, bool, std::int64_t) { return PipeWaitStatus::completed; };
    op->result = [=](std::uint32_t& moved) { return move(pending->first, pending->second, moved); };
    op->cancel = [] {};
    return op;
  };
  return a;
}

struct Frame {
  bool text;
  std::vector<std::uint8_t> payload;
  std::size_t end;  // input offset after the frame
};

std::vector<Frame> readAll(const std::uint8_t* data, std::size_t size, bool pieces) {
  const host::PipeIoAccess io = access(pieces);
  auto pipe = std::make_shared<Bytes>();
  pipe->data.assign(data, data + size);
  const std::atomic<bool> stop{false};
  std::vector<Frame> frames;
  for (;;) {
    bool text = false;
    std::vector<std::uint8_t> payload;
    if (!host::readPipeMessage(io, pipe, text, payload, stop, 0, nullptr, nullptr)) break;
    if (payload.empty() || payload.size() > host::kMaxPipePayloadBytes) std::abort();
    frames.push_back({text, std::move(payload), pipe->at});
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Frame> whole = readAll(data, size, false);
  const std::vector<Frame> pieces = readAll(data, size, true);
  if (whole.size() != pieces.size()) std::abort();
  std::size_t start = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].text != pieces[i].text || whole[i].payload != pieces[i].payload) std::abort();
    if (whole[i].end != pieces[i].end) std::abort();
    const host::PipeIoAccess io = access(false);
    auto out = std::make_shared<Bytes>();
    const std::atomic<bool> stop{false};
    std::mutex mutex;
    if (!host::writePipeMessage(io, out, whole[i].text, whole[i].payload, stop, mutex, nullptr)) std::abort();
    if (out->data.size() != whole[i].end - start ||
        std::memcmp(out->data.data(), data + start, out->data.size()) != 0) {
      std::abort();
    }
    start = whole[i].end;
  }
  return 0;
}
