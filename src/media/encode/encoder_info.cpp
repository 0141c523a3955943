#include "media/encode/encoder_info.h"

#include <cmath>

#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::string_view kProtocol = "h264-encoder-v1";

bool isValidBackendName(std::string_view name) { return encoderBackendIndex(name) != 0; }

std::string nullOrNumber(std::uint64_t value) {
  return value == 0 ? std::string("null") : std::to_string(value);
}

}  // namespace

bool isValidEncoderInfo(const EncoderInfo& info) {
  if (!isValidBackendName(info.backend)) return false;
  if (!isValidGpuFallbackCode(info.gpuFallbackCode)) return false;
  if (info.softwareFallbackCode > 7) return false;
  if (!info.adapterName.empty() && !isValidDisplayText(info.adapterName)) return false;
  const std::uint32_t vendor = gpuVendorForBackend(info.backend);
  const bool adapterData = info.adapterLuid != 0 || info.vendorId != 0 || info.deviceId != 0 ||
                           !info.adapterName.empty();
  if (adapterData && (vendor == 0 || !info.initialized)) return false;
  if (info.vendorId != 0 && vendor != 0 && info.vendorId != vendor) return false;
  if (info.hardwareVerified &&
      (vendor == 0 || !info.initialized || info.adapterLuid == 0 || info.vendorId != vendor)) {
    return false;
  }
  return true;
}

std::string encoderInfoJson(const EncoderInfo& info) {
  if (!isValidEncoderInfo(info)) return "null";
  std::string text = "{\"protocol\":\"h264-encoder-v1\",\"backend\":";
  text += quoteJsonPrintable(info.backend);
  text += ",\"initialized\":";
  text += info.initialized ? "true" : "false";
  text += ",\"hardwareVerified\":";
  text += info.hardwareVerified ? "true" : "false";
  text += ",\"adapterLuid\":";
  if (info.adapterLuid == 0) {
    text += "null";
  } else {
    text += '"';
    text += formatLuid(info.adapterLuid);
    text += '"';
  }
  text += ",\"vendorId\":";
  text += nullOrNumber(info.vendorId);
  text += ",\"deviceId\":";
  text += nullOrNumber(info.deviceId);
  text += ",\"adapterName\":";
  text += info.adapterName.empty() ? std::string("null") : quoteJsonPrintable(info.adapterName);
  text += ",\"gpuFallbackCode\":";
  text += std::to_string(info.gpuFallbackCode);
  text += ",\"softwareFallbackCode\":";
  text += std::to_string(info.softwareFallbackCode);
  text += '}';
  return text;
}

EncoderInfo makeEncoderInfo(std::string_view backend, const EncoderBackendStatus& status,
                            std::uint32_t softwareFallbackCode) {
  EncoderInfo info;
  info.backend = std::string(backend);
  info.initialized = status.initialized;
  info.gpuFallbackCode = status.gpuFallbackCode;
  info.softwareFallbackCode = softwareFallbackCode;
  info.failureDetail = status.failureDetail;
  if (gpuVendorForBackend(backend) != 0 && status.initialized) {
    info.hardwareVerified = status.hardwareVerified;
    info.adapterLuid = status.adapterLuid;
    info.vendorId = status.vendorId;
    info.deviceId = status.deviceId;
    if (isValidDisplayText(status.adapterName)) info.adapterName = status.adapterName;
  }
  return info;
}

bool readUnsignedMember(const Json& object, std::string_view name, std::uint32_t& out,
                        bool positive) {
  const Json& member = jsonMember(&object, name);
  if (positive && member.isNull()) {
    out = 0;
    return true;
  }
  if (!member.isNumber()) return false;
  const double value = std::get<double>(member);
  if (!std::isfinite(value) || value != std::floor(value)) return false;
  if (value < (positive ? 1.0 : 0.0) || value > 4294967295.0) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

std::optional<std::uint64_t> parseAdapterLuidText(std::string_view text) {
  if (text.size() != 17 || text[8] != ':') return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8) continue;
    const int digit = hexDigitValue(text[i]);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<EncoderInfo> parseEncoderInfo(const Json& value) {
  static constexpr std::string_view kMembers[] = {
      "protocol",         "backend",  "initialized", "hardwareVerified", "adapterLuid",
      "vendorId",         "deviceId", "adapterName", "gpuFallbackCode",  "softwareFallbackCode"};
  if (!value.isObject()) return std::nullopt;
  const JsonObject& object = std::get<JsonObject>(value);
  if (object.size() != std::size(kMembers)) return std::nullopt;
  for (std::string_view name : kMembers) {
    if (object.find(name) == object.end()) return std::nullopt;
  }
  const Json& protocol = jsonMember(&value, "protocol");
  const Json& backend = jsonMember(&value, "backend");
  const Json& initialized = jsonMember(&value, "initialized");
  const Json& verified = jsonMember(&value, "hardwareVerified");
  if (!protocol.isString() || std::get<std::string>(protocol) != kProtocol) return std::nullopt;
  if (!backend.isString() || !initialized.isBool() || !verified.isBool()) return std::nullopt;

  EncoderInfo info;
  info.backend = std::get<std::string>(backend);
  info.initialized = std::get<bool>(initialized);
  info.hardwareVerified = std::get<bool>(verified);
  if (!readUnsignedMember(value, "vendorId", info.vendorId, true) ||
      !readUnsignedMember(value, "deviceId", info.deviceId, true) ||
      !readUnsignedMember(value, "gpuFallbackCode", info.gpuFallbackCode, false) ||
      !readUnsignedMember(value, "softwareFallbackCode", info.softwareFallbackCode, false)) {
    return std::nullopt;
  }
  const Json& luid = jsonMember(&value, "adapterLuid");
  if (luid.isString()) {
    const std::string& text = std::get<std::string>(luid);
    const auto parsed = parseAdapterLuidText(text);
    if (!parsed || *parsed == 0 || formatLuid(*parsed) != text) return std::nullopt;
    info.adapterLuid = *parsed;
  } else if (!luid.isNull()) {
    return std::nullopt;
  }
  const Json& name = jsonMember(&value, "adapterName");
  if (name.isString()) {
    // Well-formedness is part of the display-text rule checked below.
    info.adapterName = std::get<std::string>(name);
  } else if (!name.isNull()) {
    return std::nullopt;
  }
  if (!isValidEncoderInfo(info)) return std::nullopt;
  return info;
}

}  // namespace host
