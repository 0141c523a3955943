/*
 * Turns a small JSON description of a sound device into a checked SimulatedAudioDevice, then
 * produces its sound one frame at a time. Reading goes from file text through parseSimulatedAudio
 * and, for a present WAV source, on through parseWave, which supplies both the samples and the
 * format. Frame generation keeps no state: the bytes follow from the device and the frame index
 * alone, so the caller does the counting. It relies on the limits the parsers enforce, since it
 * divides by the sample rate and the frame size. Writing replaces the JSON file by a rename and
 * does not parse the text.
 */
#include "foundation/platform/linux/machine/simulated_audio.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "foundation/text/json.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/writer_temps.h"

namespace host {
namespace {

constexpr char kInvalid[] = "Invalid simulated audio";
constexpr std::size_t kMaxText = 8192;
constexpr std::uintmax_t kMaxWavBytes = 64u << 20;

// Malformed content ends here with one text, while failed reads and writes throw their own. Being
// noreturn, it lets parseWave end in a call instead of a return.
[[noreturn]] void invalid() { throw std::runtime_error(kInvalid); }

// A null value takes the fallback, which skips the checks. The range test is written negated so
// that a NaN, which fails both comparisons, is refused too.
double number(const Json& object, std::string_view name, double minimum, double maximum, double fallback,
              bool whole) {
  const Json& value = jsonMember(&object, name);
  if (value.isNull()) return fallback;
  if (!value.isNumber()) invalid();
  const double x = std::get<double>(value);
  if (!(x >= minimum && x <= maximum)) invalid();
  if (whole && x != std::floor(x)) invalid();
  return x;
}

bool flag(const Json& object, std::string_view name, bool fallback) {
  const Json& value = jsonMember(&object, name);
  if (value.isNull()) return fallback;
  if (!value.isBool()) invalid();
  return std::get<bool>(value);
}

// Reads from the last byte down, so the first ends up lowest: 44 AC 00 00 in hex gives 0xAC44, or
// 44100. The result holds at most four bytes.
std::uint32_t le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Shared by the JSON and WAV paths. Passing it means at least one byte per sample, one channel and
// a rate of 1, so later divisions by frame size and rate never meet zero.
void checkFormat(const SimulatedAudioFormat& f) {
  if (f.bits < 8 || f.bits > 64 || f.bits % 8 != 0) invalid();
  if (f.sampleRate < 1 || f.sampleRate > 384000 || f.channels < 1 || f.channels > 16) invalid();
}

// Little-endian bytes of one sample of value v (-1..1) in the format.
void appendSample(const SimulatedAudioFormat& f, double v, std::vector<std::uint8_t>& out) {
  const unsigned bytes = f.bits / 8;
  if (f.isFloat && f.bits == 32) {
    const float x = static_cast<float>(v);
    std::uint8_t raw[4];
    std::memcpy(raw, &x, 4);
    out.insert(out.end(), raw, raw + 4);
    return;
  }
  if (f.isFloat && f.bits == 64) {
    std::uint8_t raw[8];
    std::memcpy(raw, &v, 8);
    out.insert(out.end(), raw, raw + 8);
    return;
  }
  if (bytes == 1) {  // unsigned 8-bit, as WAVE keeps it
    // Silence sits at 128 here, not 0: -1 gives 1, 0 gives 128 and 1 gives 255.
    out.push_back(static_cast<std::uint8_t>(std::lround(v * 127.0) + 128));
    return;
  }
  // The scale is the largest positive value of the width, capped at 32 bits. For 16 bits it is
  // 32767, so 0.5 becomes 16383.5, rounds to 16384 and is stored as 00 40 in hex.
  const double scale = std::ldexp(1.0, static_cast<int>(std::min(bytes, 4u) * 8 - 1)) - 1.0;
  auto sample = static_cast<std::int64_t>(std::llround(v * scale));
  // Widths above 32 bits carry the 32-bit value in their top bytes and zeros below; a 40-bit
  // sample is shifted by 8.
  if (bytes > 4) sample <<= (bytes - 4) * 8;
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((sample >> (8 * i)) & 0xFF));
}

}  // namespace

std::filesystem::path simulatedAudioPath() { return linuxMachineDir() / "audio" / "render.json"; }

SimulatedAudioDevice parseSimulatedAudio(std::string_view text) {
  if (text.size() > kMaxText) invalid();
  Json root;
  // Whatever the JSON parser throws is replaced by this module's single error text.
  try {
    root = parseControlJson(text);
  } catch (...) {
    invalid();
  }
  if (!root.isObject()) invalid();
  SimulatedAudioDevice device;
  device.present = flag(root, "present", true);
  const Json& sample = jsonMember(&root, "sample");
  if (!sample.isNull()) {
    if (!sample.isString()) invalid();
    const std::string& kind = std::get<std::string>(sample);
    if (kind != "float" && kind != "pcm") invalid();
    device.format.isFloat = kind == "float";
  }
  // Must follow the reading of "sample", because the default width depends on isFloat.
  device.format.bits = static_cast<std::uint16_t>(number(root, "bits", 8, 64, device.format.isFloat ? 32 : 16, true));
  device.format.extensible = flag(root, "extensible", true);
  device.format.sampleRate = static_cast<std::uint32_t>(number(root, "sampleRate", 1, 384000, 48000, true));
  device.format.channels = static_cast<std::uint16_t>(number(root, "channels", 1, 16, 2, true));
  // The range check above lets a width such as 12 through; the multiple-of-8 rule here refuses it.
  checkFormat(device.format);
  if (device.format.isFloat && device.format.bits != 32 && device.format.bits != 64) invalid();

  const Json& source = jsonMember(&root, "source");
  if (!source.isNull() && !source.isObject()) invalid();
  const std::string kind = source.isNull() ? "tone" : jsonString(&jsonMember(&source, "kind"));
  if (kind == "tone") {
    device.source = SimulatedAudioSourceKind::Tone;
    if (source.isObject()) {
      device.frequencyHz = number(source, "frequencyHz", 1, 20000, 1000, false);
      device.amplitude = number(source, "amplitude", 0, 1, 0.5, false);
    }
    // The conditional yields a Json by value, and binding it to the reference keeps it alive for
    // the rest of the block.
    const Json& gains = source.isObject() ? jsonMember(&source, "channelGains") : Json();
    if (gains.isNull()) {
      device.channelGains.assign(device.format.channels, 0.0);
      for (std::size_t c = 0; c < device.channelGains.size() && c < 2; ++c) device.channelGains[c] = 1.0;
    } else {
      if (!gains.isArray()) invalid();
      const auto& list = std::get<JsonArray>(gains);
      if (list.size() != device.format.channels) invalid();
      for (const Json& g : list) {
        if (!g.isNumber() || !(std::get<double>(g) >= -1 && std::get<double>(g) <= 1)) invalid();
        device.channelGains.push_back(std::get<double>(g));
      }
    }
  } else if (kind == "silence") {
    device.source = SimulatedAudioSourceKind::Silence;
  } else if (kind == "wav") {
    device.source = SimulatedAudioSourceKind::Wav;
    device.wavPath = jsonString(&jsonMember(&source, "path"));
    if (device.wavPath.empty()) invalid();
  } else {
    invalid();
  }
  return device;
}

SimulatedAudioFormat parseWave(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& samples) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    invalid();
  std::size_t at = 12;
  bool haveFormat = false;
  SimulatedAudioFormat format;
  while (at + 8 <= file.size()) {
    const std::uint8_t* chunk = file.data() + at;
    const std::uint32_t size = le(chunk + 4, 4);
    // Compared by subtraction, which cannot wrap because the loop condition guarantees the 8
    // header bytes.
    if (size > file.size() - at - 8) invalid();
    const std::uint8_t* body = chunk + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) invalid();
      std::uint32_t tag = le(body, 2);
      if (tag == 0xFFFE) {
        if (size < 40) invalid();
        tag = le(body + 24, 2);  // the sub-format GUID's first two bytes carry the tag
      }
      if (tag != 1 && tag != 3) invalid();
      format.isFloat = tag == 3;
      format.extensible = le(body, 2) == 0xFFFE;
      format.channels = static_cast<std::uint16_t>(le(body + 2, 2));
      format.sampleRate = le(body + 4, 4);
      format.bits = static_cast<std::uint16_t>(le(body + 14, 2));
      checkFormat(format);
      // The stored frame size must agree with width times channels: 24-bit stereo needs 6.
      if (le(body + 12, 2) != static_cast<std::uint32_t>(format.bits / 8 * format.channels)) invalid();
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // The format has to come first, as the frame size is computed from it.
      if (!haveFormat) invalid();
      const std::size_t frameBytes = static_cast<std::size_t>(format.bits / 8) * format.channels;
      // A trailing partial frame is dropped: 10 bytes of 4-byte frames leave 8.
      const std::size_t usable = size / frameBytes * frameBytes;
      if (usable == 0) invalid();
      samples.assign(body, body + usable);
      return format;
    }
    // Chunks are padded to an even length, so a 5-byte body advances by 14.
    at += 8 + size + (size & 1);
  }
  invalid();
}

SimulatedAudioDevice readSimulatedAudio() {
  // One byte over the limit, so that an oversized file reaches the parser too long and is refused
  // instead of being cut.
  std::string text(kMaxText + 1, '\0');
  {
    std::ifstream in(simulatedAudioPath(), std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the simulated audio");
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) throw std::runtime_error("Cannot read the simulated audio");
    // A short read sets the end and fail bits but not bad; gcount gives the real length.
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  SimulatedAudioDevice device = parseSimulatedAudio(text);
  if (device.present && device.source == SimulatedAudioSourceKind::Wav) {
    std::filesystem::path path(device.wavPath);
    if (path.is_relative()) path = simulatedAudioPath().parent_path() / path;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // Checked before the buffer is allocated, so the limit also bounds memory.
    if (ec || size > kMaxWavBytes) throw std::runtime_error("Cannot read the simulated audio");
    std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size())))
      throw std::runtime_error("Cannot read the simulated audio");
    device.format = parseWave(file, device.wavData);
  }
  return device;
}

void writeSimulatedAudio(std::string_view text) {
  const std::filesystem::path path = simulatedAudioPath();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // A writer killed before its rename left its temporary; a live one's stays.
  const WriterTempPattern pattern{"." + path.filename().string() + ".", ".new", false};
  removeDeadWriterTemps(path.parent_path(), pattern);
  // Kept in the target's folder so the rename stays within one file system. Process 321 writes
  // .render.json.321.new.
  const std::filesystem::path temp = path.parent_path() / (pattern.prefix + std::to_string(::getpid()) + pattern.suffix);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing before the rename brings write errors out while the old file is still in place.
    if (!out.flush()) {
      std::filesystem::remove(temp, ec);
      throw std::runtime_error("Cannot write the simulated audio");
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("Cannot write the simulated audio");
  }
}

void appendSimulatedAudioFrame(const SimulatedAudioDevice& device, std::uint64_t frame, std::vector<std::uint8_t>& out) {
  const SimulatedAudioFormat& f = device.format;
  if (device.source == SimulatedAudioSourceKind::Wav && !device.wavData.empty()) {
    const std::size_t frameBytes = static_cast<std::size_t>(f.bits / 8) * f.channels;
    const std::size_t frames = device.wavData.size() / frameBytes;
    // The index wraps to loop the sound: with 3 frames stored, frame 7 plays frame 1.
    const std::uint8_t* p = device.wavData.data() + (frame % frames) * frameBytes;
    out.insert(out.end(), p, p + frameBytes);
    return;
  }
  constexpr double kPi = 3.14159265358979323846;
  // The phase from the frame's place in its second keeps the argument small over long runs.
  const double t = static_cast<double>(frame % f.sampleRate) / f.sampleRate +
                   static_cast<double>(frame / f.sampleRate);
  // At 48000 Hz, frame 96012 lies at 2.00025 s; a 1000 Hz tone is then 2000.25 cycles in, fmod
  // leaves 0.25, and the sine is at its peak.
  const double wave = device.source == SimulatedAudioSourceKind::Tone
                          ? device.amplitude * std::sin(2 * kPi * std::fmod(device.frequencyHz * t, 1.0))
                          : 0.0;
  for (std::uint16_t c = 0; c < f.channels; ++c) {
    // Silence leaves channelGains empty, so a missing gain counts as 0. Samples still pass through
    // appendSample, which gives 8-bit silence its 128.
    const double gain = c < device.channelGains.size() ? device.channelGains[c] : 0.0;
    appendSample(f, wave * gain, out);
  }
}

}  // namespace host
