// The messages of a native reset exchange, shared by the service's pipe server and the settings
// side's client: the step records every reply carries, their two fixed vocabularies, the framing
// (a 32-bit little-endian length of 1 to 8192, then JSON text) and the writers and readers of the
// request, console and result messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/json.h"

namespace host {

inline constexpr std::size_t kNativeResetFrameMax = 8192;
inline constexpr std::uint32_t kNativeResetMovedCap = 64;
inline constexpr std::size_t kNativeResetStepsMax = 16;

struct NativeResetStep {
    std::string step;
    std::string code;
    bool ok = false;
    friend bool operator==(const NativeResetStep&, const NativeResetStep&) = default;
};

struct NativeResetConsoleResult {
    bool ok = false;
    std::string code = "query_failed";
    bool consoleKnown = false;
    std::uint64_t activeDisplays = 0;
    std::uint32_t systemError = 0;
};

bool isNativeResetCode(std::string_view text);
bool isNativeResetStepName(std::string_view text);

inline constexpr char kNativeResetRequestJson[] = "{\"type\":\"native.reset.request\",\"protocol\":1,\"confirmed\":true}";
inline constexpr char kNativeResetConsoleJson[] = "{\"type\":\"native.reset.console\"}";

std::string nativeResetStepsJson(const std::vector<NativeResetStep>& steps);
// "code" is "reinitialized" when ok, else the first failed step's code ("none" when none failed).
std::string nativeResetResultJson(bool ok, const std::vector<NativeResetStep>& steps, std::uint64_t moved);
// Appends the reply's steps and returns the result re-serialised; throws
// std::runtime_error("protocol") for a malformed reply.
std::string parseNativeResetResult(const Json& reply, std::vector<NativeResetStep>& steps);
std::string nativeResetConsoleResultJson(const NativeResetConsoleResult& result);
std::optional<NativeResetConsoleResult> parseNativeResetConsoleResult(const Json& message);

// Moves exactly `count` bytes in (write false) or out within timeoutMs; false on failure or when
// the deadline passes. The platform binds it to the pipe's overlapped I/O.
using NativeResetTransfer = std::function<bool(bool write, std::uint8_t* buffer, std::size_t count, std::uint32_t timeoutMs)>;

// The header and the text each get their own timeoutMs. No message for a failed read, a length
// of 0 or above 8192 (nothing more is read then), bad JSON or a value that is not an object.
std::optional<Json> readNativeResetMessage(const NativeResetTransfer& transfer, std::uint32_t timeoutMs);
// Refuses an empty text and one above 8192 bytes without writing anything.
bool writeNativeResetMessage(const NativeResetTransfer& transfer, std::string_view text, std::uint32_t timeoutMs);

}  // namespace host
