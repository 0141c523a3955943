// The status record of one encoder as reported to the service and the client: which backend
// produced a stream, on which adapter, and why the owner left a GPU or the x264 backend. Its
// JSON form is "h264-encoder-v1"; a record that breaks a validity rule is written "null".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/json.h"
#include "media/encode/encoder.h"

namespace host {

struct EncoderInfo {
  std::string backend;  // "x264", "mft", "nvenc", "amf" or "qsv-mft"
  std::string adapterName;
  bool initialized = false;
  bool hardwareVerified = false;
  std::uint64_t adapterLuid = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::uint32_t gpuFallbackCode = 0;
  std::uint32_t softwareFallbackCode = 0;
  // Carried along for the usage reports; not part of the JSON form.
  GpuFailureDetail failureDetail;
};

bool isValidEncoderInfo(const EncoderInfo& info);

// {"protocol":"h264-encoder-v1","backend":...,"softwareFallbackCode":N} without spaces, or
// "null" for an invalid record.
std::string encoderInfoJson(const EncoderInfo& info);

// Adapter fields and hardwareVerified only for a GPU backend whose status says initialized; the
// adapter name only when it is valid display text.
EncoderInfo makeEncoderInfo(std::string_view backend, const EncoderBackendStatus& status,
                            std::uint32_t softwareFallbackCode);

// An object with exactly the ten members of "h264-encoder-v1" that passes isValidEncoderInfo;
// nothing otherwise. Never throws.
std::optional<EncoderInfo> parseEncoderInfo(const Json& value);

// The member as a finite whole number 0..4294967295 (1..4294967295 when positive, where null or
// a missing member reads as 0). Never throws.
bool readUnsignedMember(const Json& object, std::string_view name, std::uint32_t& out,
                        bool positive);

// 17 characters, ':' at index 8, hexadecimal digits of either case elsewhere, high part first.
std::optional<std::uint64_t> parseAdapterLuidText(std::string_view text);

}  // namespace host
