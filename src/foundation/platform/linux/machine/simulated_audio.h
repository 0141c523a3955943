// The simulated machine's default render device: the Linux stand-in for the sound Windows plays,
// which the worker's loopback capture records. Kept in $ROOT/machine/audio/render.json (with any
// WAV file it names beside it), so that tests and tools set the device up before a worker starts
// and change it while one runs. This is the one reader of the folder.
//
// Shape (one JSON object; members in any order; unknown members ignored; at most 8192 bytes):
//   {"present": true, "sample": "float", "bits": 32, "extensible": true,
//    "sampleRate": 48000, "channels": 2,
//    "source": {"kind": "tone", "frequencyHz": 1000, "amplitude": 0.5}}
// - "present": optional, default true; false: there is no default render device.
// - The mix format the device reports: "sample" "float" or "pcm" (default "float"); "bits"
//   (default 32 for float, 16 for pcm; any of 8..64 in steps of 8, so that formats the capture
//   refuses can be set up); "extensible" (default true: WAVE_FORMAT_EXTENSIBLE with cbSize 22
//   and the sample kind as sub-format, else the plain format tag); "sampleRate" 1..384000
//   (default 48000); "channels" 1..16 (default 2).
// - "source", optional, default a tone of 1000 Hz at amplitude 0.5:
//     {"kind": "tone", "frequencyHz": F, "amplitude": A, "channelGains": [g0, g1, ...]}
//        frame n carries A x sin(2 pi F n / rate) x g_c on channel c; F 1..20000, A 0..1,
//        gains -1..1, one per channel (default 1 on the first two channels, 0 elsewhere; a mono
//        device 1).
//     {"kind": "silence"}   every packet is flagged silent.
//     {"kind": "wav", "path": "render.wav"}   a RIFF WAVE file (relative to machine/audio/, at
//        most 64 MiB, 16/24/32-bit integer or 32-bit float samples) played in a loop; its own
//        format replaces the members above.
// The device delivers sound in real time on the steady clock from the capture's start, in
// packets of 10 ms; a change of the file that changes the mix format or removes the device
// invalidates a running capture, as Windows does when the device goes away or changes format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class SimulatedAudioSourceKind { Tone, Silence, Wav };

struct SimulatedAudioFormat {
  bool isFloat = true;
  std::uint16_t bits = 32;
  bool extensible = true;
  std::uint32_t sampleRate = 48000;
  std::uint16_t channels = 2;
  friend bool operator==(const SimulatedAudioFormat&, const SimulatedAudioFormat&) = default;
};

struct SimulatedAudioDevice {
  bool present = true;
  SimulatedAudioFormat format;
  SimulatedAudioSourceKind source = SimulatedAudioSourceKind::Tone;
  double frequencyHz = 1000;
  double amplitude = 0.5;
  std::vector<double> channelGains;  // one per channel
  std::string wavPath;
  // The WAV file's interleaved sample bytes in `format` (wav source only, filled by the reader).
  std::vector<std::uint8_t> wavData;
};

// $ROOT/machine/audio/render.json
std::filesystem::path simulatedAudioPath();

// Throws std::runtime_error "Invalid simulated audio" for text without the shape above. A WAV
// source is not read here.
SimulatedAudioDevice parseSimulatedAudio(std::string_view text);
// Reads render.json and a WAV file it names. Throws std::runtime_error when missing or invalid.
SimulatedAudioDevice readSimulatedAudio();
// Replaces render.json atomically (WAV files are the caller's).
void writeSimulatedAudio(std::string_view text);

// Parses a RIFF WAVE file into its format and sample bytes. Throws "Invalid simulated audio".
SimulatedAudioFormat parseWave(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& samples);

// One frame of the device's sound (frame index counted from the capture's start), in its
// format, appended to `out`.
void appendSimulatedAudioFrame(const SimulatedAudioDevice& device, std::uint64_t frame, std::vector<std::uint8_t>& out);

}  // namespace host
