#include "media/encode/encoder_info.h"

#include <gtest/gtest.h>

#include <new>

namespace host {
namespace {

EncoderInfo x264Info() {
  EncoderInfo info;
  info.backend = "x264";
  info.initialized = true;
  return info;
}

EncoderInfo nvencInfo() {
  EncoderInfo info;
  info.backend = "nvenc";
  info.initialized = true;
  info.hardwareVerified = true;
  info.adapterLuid = 0xA1B2;
  info.vendorId = 4318;
  info.deviceId = 0x2204;
  info.adapterName = "NVIDIA \"Fake\" GPU";
  return info;
}

TEST(EncoderInfo, ValidityRules) {
  struct Case {
    const char* name;
    std::function<void(EncoderInfo&)> change;
    bool nvencBase;
    bool valid;
  };
  const Case cases[] = {
      {"x264 without adapter", [](EncoderInfo&) {}, false, true},
      {"x264 with a vendor id", [](EncoderInfo& i) { i.vendorId = 4318; }, false, false},
      {"unknown backend", [](EncoderInfo& i) { i.backend = "vaapi"; }, false, false},
      {"nvenc uninitialized with an adapter",
       [](EncoderInfo& i) {
         i.initialized = false;
         i.hardwareVerified = false;
       },
       true, false},
      {"nvenc verified without a vendor", [](EncoderInfo& i) { i.vendorId = 0; }, true, false},
      {"nvenc verified without a LUID", [](EncoderInfo& i) { i.adapterLuid = 0; }, true, false},
      {"nvenc verified on its vendor", [](EncoderInfo&) {}, true, true},
      {"nvenc on an AMD vendor id", [](EncoderInfo& i) { i.vendorId = 0x1002; }, true, false},
      {"gpu code 31", [](EncoderInfo& i) { i.gpuFallbackCode = 31; }, false, false},
      {"gpu code 45", [](EncoderInfo& i) { i.gpuFallbackCode = 45; }, false, false},
      {"gpu code 32", [](EncoderInfo& i) { i.gpuFallbackCode = 32; }, false, true},
      {"gpu code 44", [](EncoderInfo& i) { i.gpuFallbackCode = 44; }, false, true},
      {"software code 7", [](EncoderInfo& i) { i.softwareFallbackCode = 7; }, false, true},
      {"software code 8", [](EncoderInfo& i) { i.softwareFallbackCode = 8; }, false, false},
      {"name of 513 bytes", [](EncoderInfo& i) { i.adapterName = std::string(513, 'a'); }, true,
       false},
      {"name with a control character", [](EncoderInfo& i) { i.adapterName = "GPU\x01"; }, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderInfo info = c.nvencBase ? nvencInfo() : x264Info();
    c.change(info);
    EXPECT_EQ(isValidEncoderInfo(info), c.valid);
    if (!c.valid) {
      EXPECT_EQ(encoderInfoJson(info), "null");
    }
  }
}

TEST(EncoderInfo, JsonTextAndReadBack) {
  EXPECT_EQ(encoderInfoJson(x264Info()),
            "{\"protocol\":\"h264-encoder-v1\",\"backend\":\"x264\",\"initialized\":true,"
            "\"hardwareVerified\":false,\"adapterLuid\":null,\"vendorId\":null,\"deviceId\":null,"
            "\"adapterName\":null,\"gpuFallbackCode\":0,\"softwareFallbackCode\":0}");
  const std::string nvenc = encoderInfoJson(nvencInfo());
  EXPECT_EQ(nvenc,
            "{\"protocol\":\"h264-encoder-v1\",\"backend\":\"nvenc\",\"initialized\":true,"
            "\"hardwareVerified\":true,\"adapterLuid\":\"00000000:0000a1b2\",\"vendorId\":4318,"
            "\"deviceId\":8708,\"adapterName\":\"NVIDIA \\\"Fake\\\" GPU\",\"gpuFallbackCode\":0,"
            "\"softwareFallbackCode\":0}");
  for (const EncoderInfo& info : {x264Info(), nvencInfo()}) {
    const auto parsed = parseEncoderInfo(parseControlJson(encoderInfoJson(info)));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(encoderInfoJson(*parsed), encoderInfoJson(info));
  }
}

TEST(EncoderInfo, ReaderRefusesAnythingElse) {
  const std::string good = encoderInfoJson(nvencInfo());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not an object", "[1]"},
      {"upper-case LUID", replaced("00000000:0000a1b2", "00000000:0000A1B2")},
      {"zero LUID", replaced("00000000:0000a1b2", "00000000:00000000")},
      {"short LUID", replaced("00000000:0000a1b2", "0000000:0000a1b2")},
      {"LUID as a number", replaced("\"00000000:0000a1b2\"", "41394")},
      {"other protocol", replaced("h264-encoder-v1", "h264-encoder-v2")},
      {"vendor 0", replaced("\"vendorId\":4318", "\"vendorId\":0")},
      {"fractional device", replaced("\"deviceId\":8708", "\"deviceId\":8708.5")},
      {"null fallback code", replaced("\"gpuFallbackCode\":0", "\"gpuFallbackCode\":null")},
      {"negative fallback code", replaced("\"gpuFallbackCode\":0", "\"gpuFallbackCode\":-1")},
      {"huge code", replaced("\"softwareFallbackCode\":0", "\"softwareFallbackCode\":4294967296")},
      {"extra member", replaced("{\"protocol\"", "{\"extra\":1,\"protocol\"")},
      {"missing member", replaced(",\"deviceId\":8708", "")},
      {"initialized as text", replaced("\"initialized\":true", "\"initialized\":\"true\"")},
      {"name of another type", replaced("\"adapterName\":\"NVIDIA \\\"Fake\\\" GPU\"",
                                        "\"adapterName\":7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseEncoderInfo(parseControlJson(c.text)).has_value()) << c.text;
  }
  EXPECT_EQ(parseAdapterLuidText("0000ABCD:00000001"), 0x0000ABCD00000001ull);
  EXPECT_FALSE(parseAdapterLuidText("0000ABCD-00000001").has_value());
  EXPECT_FALSE(parseAdapterLuidText("0000ABCD:0000000g").has_value());
}

TEST(EncoderInfo, MadeFromAStatusKeepsAdapterFieldsOnlyForAnInitializedGpu) {
  EncoderBackendStatus status;
  status.initialized = true;
  status.hardwareVerified = true;
  status.adapterLuid = 7;
  status.vendorId = 0x1002;
  status.deviceId = 3;
  status.adapterName = "Radeon\x07";
  status.gpuFallbackCode = 35;
  const EncoderInfo amf = makeEncoderInfo("amf", status, 0);
  EXPECT_TRUE(amf.hardwareVerified);
  EXPECT_EQ(amf.vendorId, 0x1002u);
  EXPECT_EQ(amf.adapterName, "") << "a name that is not display text is left out";
  EXPECT_TRUE(isValidEncoderInfo(amf));
  const EncoderInfo x264 = makeEncoderInfo("x264", status, 2);
  EXPECT_FALSE(x264.hardwareVerified);
  EXPECT_EQ(x264.adapterLuid, 0u);
  EXPECT_EQ(x264.gpuFallbackCode, 35u);
  EXPECT_EQ(x264.softwareFallbackCode, 2u);
  EXPECT_TRUE(isValidEncoderInfo(x264));
}

std::exception_ptr capture(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(EncoderFailureCodes, MapEveryKindOfException) {
  const auto gpuFailure = capture([] { throw gpu::Failure(36, "old", {105, 9, 0x10DE, 1}); });
  const auto x264Zero = capture([] { throw X264Failure(0, "odd"); });
  const auto x264Five = capture([] { throw X264Failure(5, "too big"); });
  const auto noMemory = capture([] { throw std::bad_alloc(); });
  const auto plain = capture([] { throw std::runtime_error("plain"); });
  const auto odd = capture([] { throw 3; });
  EXPECT_EQ(gpuFailureCode(gpuFailure), 36);
  EXPECT_EQ(gpuFailureCode(noMemory), 39);
  EXPECT_EQ(gpuFailureCode(plain), 38);
  EXPECT_EQ(gpuFailureCode(odd), 38);
  EXPECT_EQ(gpuFailureAdapter(gpuFailure), (GpuFailureDetail{105, 9, 0x10DE, 1}));
  EXPECT_EQ(gpuFailureAdapter(plain), GpuFailureDetail{});
  EXPECT_EQ(x264FailureCode(x264Zero), 7);
  EXPECT_EQ(x264FailureCode(x264Five), 5);
  EXPECT_EQ(x264FailureCode(noMemory), 6);
  EXPECT_EQ(x264FailureCode(plain), 7);
  EXPECT_EQ(x264FailureCode(odd), 7);
}

TEST(EncoderFailureCodes, GpuFailureDetailSitesMatchTheirVendor) {
  struct Case {
    std::int32_t site;
    std::uint32_t vendor;
    bool valid;
  };
  const Case cases[] = {{105, 0x1002, false}, {105, 0x10DE, true}, {7, 0x8086, true},
                        {0, 0x1002, true},    {16, 0x10DE, false}, {120, 0x10DE, false},
                        {210, 0x1002, true},  {310, 0x8086, true}, {310, 0x10DE, false},
                        {7, 0, false},        {0, 0, false},       {7, 0x1234, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.site) + "/" + std::to_string(c.vendor));
    EXPECT_EQ(isValidGpuFailureDetail({c.site, 0, c.vendor, 0}), c.valid);
  }
  EXPECT_TRUE(isValidGpuFallbackCode(0));
  EXPECT_FALSE(isValidGpuFallbackCode(31));
  EXPECT_EQ(encoderBackendName(5), "qsv-mft");
  EXPECT_EQ(encoderBackendName(6), "");
  EXPECT_EQ(encoderBackendIndex("amf"), 4u);
  EXPECT_EQ(gpuVendorForBackend("mft"), 0u);
}

TEST(EncoderPictureBytes, TakesBytesThenTheReadBack) {
  const std::uint8_t bytes[1] = {1};
  EXPECT_EQ(encoderPictureBytes({bytes, nullptr, nullptr}), bytes);
  EXPECT_EQ(encoderPictureBytes({nullptr, nullptr, [&] { return bytes; }}), bytes);
  try {
    encoderPictureBytes({nullptr, nullptr, [] { return static_cast<const std::uint8_t*>(nullptr); }});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Encoder picture has no bytes");
  }
}

}  // namespace
}  // namespace host
