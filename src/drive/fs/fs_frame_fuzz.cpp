// libFuzzer target for the frames of the file-system helper's pipes: the frame reader over a
// stream delivered in pieces, then the response and request readers on what it accepts. A frame
// it accepts must be within the bounds and encode back to the very bytes it consumed; what the
// readers accept must hold only in-range values.
// Fuzz sources: fs_wire.cpp drive_requests.cpp drive_names.cpp json.cpp json_members.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=300000
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drive/drive_names.h"
#include "drive/fs/fs_wire.h"

using namespace host;
using namespace host::drive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 64;  // how the pipe hands the bytes out
    std::size_t at = 1;
    const wire::ReadFn read = [&](std::uint8_t* buffer, std::size_t capacity) {
        const std::size_t n = std::min({capacity, step, size - at});
        std::copy_n(data + at, n, buffer);
        at += n;
        return n;
    };
    wire::Frame frame;
    for (;;) {
        const std::size_t start = at;
        if (!wire::readFrame(read, frame)) return 0;
        if (frame.kind < wire::kRequest || frame.kind > wire::kControl || frame.text.size() > wire::kMaxFrameText)
            std::abort();
        const std::vector<std::uint8_t> again = wire::encodeFrame(frame);
        if (again.size() != at - start || !std::equal(again.begin(), again.end(), data + start)) std::abort();
        if (again.size() - 4 > wire::kMaxFrameLength) std::abort();

        Result result;
        if (wire::parseResponse(frame, result) && result.error.empty()) {
            for (const Entry& e : result.entries)
                if (static_cast<double>(e.size) > kMaxEntrySize || e.modified < 0 ||
                    static_cast<double>(e.created) > kMaxEntryTime)
                    std::abort();
        }
        Request request;
        if (wire::parseRequest(frame, request)) {
            if (frame.id == 0 || !isValidDrivePath(request.path)) std::abort();
            if (request.op == Op::Write) {
                if (request.data.empty() || request.data.size() > kChunkBytes || (request.truncate && request.offset != 0))
                    std::abort();
            } else if (!request.data.empty()) {
                std::abort();
            }
            if (request.op == Op::Read && (request.length == 0 || request.length > kChunkBytes)) std::abort();
            // What the service accepts, the helper's own encoder writes back in the same form.
            Request back;
            if (!wire::parseRequest(wire::encodeRequestFrame(frame.id, request), back)) std::abort();
        }
    }
}
