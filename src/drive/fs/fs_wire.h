// The frames of the drive file-system helper's pipes, used by both ends: a 4-byte length, the
// kind, a 32-bit id, the JSON text's length, the text and raw data, all integers little-endian.
// The request and response texts that ride in them. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drive/drive_requests.h"

namespace host::drive::wire {

inline constexpr std::uint8_t kRequest = 1;
inline constexpr std::uint8_t kResponse = 2;
inline constexpr std::uint8_t kControl = 3;
inline constexpr std::uint32_t kMinFrameLength = 9;           // kind, id and text length
inline constexpr std::uint32_t kMaxFrameLength = 2097152;
inline constexpr std::uint32_t kMaxFrameText = 131072;

struct Frame {
    std::uint8_t kind = 0;
    std::uint32_t id = 0;
    std::string text;
    std::vector<std::uint8_t> data;
};

// (buffer, capacity) -> bytes read; 0 ends the stream.
using ReadFn = std::function<std::size_t(std::uint8_t*, std::size_t)>;

// Calls read until `count` bytes arrived; false as soon as a call delivers nothing.
bool readExact(const ReadFn& read, std::uint8_t* buffer, std::size_t count);
// One whole frame into `frame` (its buffers are reused). False when the stream ended or the frame
// breaks a bound (length outside 9..2 MiB, kind not 1..3, text over 128 KiB or past the length);
// the stream is then unusable.
bool readFrame(const ReadFn& read, Frame& frame);
// The wire bytes; checks nothing, the sender keeps to the bounds.
std::vector<std::uint8_t> encodeFrame(const Frame& frame);

// Kind 1: {"op":..,"share":..,"path":..,<op members>}, the data only for "write".
Frame encodeRequestFrame(std::uint32_t id, const Request& request);
// Kind 3, id 0.
Frame controlFrame(std::string text);

// [name,dir,size,modified,created,readOnly] or with ,true,free,total when it has space figures.
std::string formatEntryArray(const Entry& entry);
// {"error":E} when the result failed, else {"ok":true[,"entry":A][,"entries":[..]][,"next":K]}.
std::string formatResponseText(const Result& result);
// A six- or nine-element entry array with every element in range.
bool parseEntryArray(const Json& value, Entry& entry);
// Validates a kind-1 frame against the bounds the service serves and fills `request`.
bool parseRequest(const Frame& frame, Request& request);
// A kind-2 frame into `result` (reset first); false when it is malformed.
bool parseResponse(const Frame& frame, Result& result);

}  // namespace host::drive::wire
