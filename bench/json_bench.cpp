// Parse and write speed of control JSON for two realistic messages: a heartbeat with its
// capabilities report and a resource sample (about 4 KiB, no member longer than 64 bytes) and an
// event-log style report (about 60 KiB). The label gives each message's size.
// Compared in the same run, interleaved, with two outside parsers on the same text, each writing
// its own parse of it back compactly: cJSON (Debian's libcjson: cJSON_ParseWithLength and
// cJSON_Delete, cJSON_PrintUnformatted and free) and Boost.JSON (header-only). After the table,
// each of our parse and write times is printed as a ratio over each anchor's (bench_ratios.h:
// its spread over the repetitions). Goals: parsing at most cJSON's time (ratio <= 1.0), writing
// at most half of cJSON's (<= 0.5). Without libcjson at configure time its ratios read
// "not measured".
//   bench_json_bench                      run the benchmarks
//   bench_json_bench --dump DIR           write the two messages to DIR/{small,large}.json
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/json/src.hpp>

#if ZORVANE_HAVE_CJSON
#include <cjson/cJSON.h>

#include <cstdlib>
#endif

#include "bench_ratios.h"
#include "foundation/text/json.h"

namespace {

using host::Json;
using host::JsonArray;
using host::JsonObject;

// Lays the monitors side by side from the left: index 0 is primary at left 0, index 2 starts at
// 3840. The id counts from 0 while the display name counts from 1, so id "0" goes with DISPLAY1.
// The backslashes in that name have to be escaped in JSON text, so the writers and parsers also
// meet escapes.
Json monitor(int i) {
  return JsonObject{{"id", std::to_string(i)},
                    {"displayDeviceName", "\\\\.\\DISPLAY" + std::to_string(i + 1)},
                    {"name", i == 0 ? "DELL U2720Q" : "LG 27UL850"},
                    {"left", 1920 * i},
                    {"top", 0},
                    {"width", 1920},
                    {"height", 1080},
                    {"refreshHz", 60},
                    {"scale", i == 0 ? 150 : 100},
                    {"primary", i == 0}};
}

// The monitor list goes into the result twice, under "display" and again as "monitors", so each
// added monitor grows the message by two monitor objects.
Json capabilities(int monitors) {
  JsonArray monitorList;
  for (int i = 0; i < monitors; ++i) monitorList.push_back(monitor(i));
  JsonArray encoders;
  for (const char* name : {"nvenc-h264", "nvenc-hevc", "amf-h264", "qsv-h264", "x264", "mf-h264"}) {
    // Only "amf-h264" begins with 'a', so it alone is unavailable and carries a reason; the other
    // five are available with an empty one. The two tests on name[0] must stay in step, or an
    // entry would contradict itself.
    encoders.push_back(JsonObject{{"name", name},
                                  {"available", name[0] != 'a'},
                                  {"adapterLuid", "00000000:0000d3a1"},
                                  {"maxWidth", 4096},
                                  {"maxHeight", 2160},
                                  {"maxFps", 120},
                                  {"maxBitrate", 100000000},
                                  {"profiles", JsonArray{"baseline", "main", "high"}},
                                  {"lowLatency", true},
                                  {"reason", name[0] == 'a' ? "adapter_not_present" : ""}});
  }
  // The list is copied here, not moved, because "monitors" below still needs its entries. The
  // width spans the whole row: four monitors give 7680.
  JsonObject display{{"installed", true},       {"deviceReady", true},
                     {"activeDisplay", true},   {"owned", true},
                     {"foreignDeviceCount", 0}, {"width", 1920 * monitors},
                     {"height", 1080},          {"displayDeviceName", "\\\\.\\DISPLAY1"},
                     {"remoteSession", false},  {"configurationPending", false},
                     {"rebootRequired", false}, {"recoveryRequired", false},
                     {"displays", JsonArray(monitorList)}};
  // The host name holds the message's only bytes outside ASCII, three three-byte UTF-8 sequences,
  // so text handling is not measured on plain ASCII alone.
  return JsonObject{
      {"protocol", "host-capabilities-v3"},
      {"version", "1.0.0"},
      {"streaming", true},
      {"display", display},
      {"monitors", monitorList},
      {"encoders", encoders},
      {"audio", JsonObject{{"opus", true}, {"channels", 2}, {"sampleRate", 48000}}},
      {"input", JsonObject{{"keyboard", true}, {"mouse", true}, {"touch", false}, {"pen", false}}},
      {"clipboard", JsonObject{{"text", true}, {"html", true}, {"image", true}, {"files", false}}},
      {"drive", JsonObject{{"available", true}, {"reason", ""}}},
      {"print", JsonObject{{"available", false}, {"reason", "spooler_unavailable"}}},
      {"usb", JsonObject{{"available", false}, {"reason", "driver_missing"}}},
      {"console", JsonObject{{"ready", true}, {"reason", "ready"}, {"sessionId", 1}}},
      {"thumbnailEpoch", "9f86d081884c7d659a2feaa0c55ad015000000000000002a"},
      {"diagnosticsProtocol", "host-diagnostics-v1"},
      {"displayScale", JsonObject{{"protocol", "display-scale-v1"}, {"scale", 150}, {"maximum", 300}}},
      {"streamProfiles", JsonArray{"1080p60", "1440p60", "2160p30", "dual-1080p60"}},
      {"hostName", "\xEC\x82\xAC\xEB\xAC\xB4\xEC\x8B\xA4-PC"},
  };
}

// Mixes fractions with integers, and both memory byte counts are above 4294967296, so a parser
// that kept integers in 32 bits could not hold them.
Json resources() {
  return JsonObject{{"cpuPercent", 12.5},          {"memoryPercent", 41.2},
                    {"memoryUsedBytes", 7071221760}, {"memoryTotalBytes", 17163091968},
                    {"processCpuPercent", 3.25},     {"processMemoryBytes", 187695104},
                    {"gpuPercent", 18},              {"encoderPercent", 22},
                    {"networkSentBytes", 91813256},  {"networkReceivedBytes", 2310337}};
}

Json eventRecord(int i) {
  return JsonObject{{"time", "2026-12-16T21:" + std::to_string(10 + i % 50) + ":07.123Z"},
                    {"event", i % 3 == 0 ? "hostAction" : "streamObservation"},
                    {"values", JsonObject{{"action", 200 + i % 80},
                                          {"stage", i % 16},
                                          {"ok", i % 5 != 0},
                                          {"error", i % 5 == 0 ? 1460 : 0},
                                          {"win32", 0},
                                          {"frameMs", 16.6 + i % 7},
                                          {"kbps", 18000 + 37 * i}}}};
}

// A heartbeat as a host with four monitors sends it: its capabilities and a resource sample,
// about 4 KiB of ordinary members.
std::string smallMessage() {
  // The value gets a name because serializeJson takes a pointer to it.
  Json message = JsonObject{{"type", "host.heartbeat"},
                            {"version", "1.0.0"},
                            {"sequence", 48213},
                            {"uptimeMs", 86400123},
                            {"capabilities", capabilities(4)},
                            {"resources", resources()}};
  return host::serializeJson(&message);
}

// Grows the report one record at a time and writes the whole of it after each to learn its size.
// That work is quadratic in the number of records, which is bearable because messageFor calls this
// only once.
std::string largeMessage() {
  JsonArray records;
  Json message;
  for (int i = 0;; ++i) {
    records.push_back(eventRecord(i));
    // The records are copied into the message, since the next pass appends to the same array.
    message = JsonObject{{"type", "host.diagnostics"},
                         {"report", JsonObject{{"events", records}, {"pending", 0}}}};
    // The limit is 61140 bytes. A compact record is well under 300 bytes, so the text that first
    // passes the limit still ends below 60 KiB (61440).
    if (host::serializeJson(&message).size() > 60 * 1024 - 300) break;
  }
  return host::serializeJson(&message);
}

// The first call builds both messages, whichever is asked for, and later calls return the same
// strings. The references stay valid until the program exits. Callers fetch the text before their
// timed loop so that building it is not measured. Any value other than 0 selects the large
// message.
const std::string& messageFor(int which) {
  static const std::string small = smallMessage();
  static const std::string large = largeMessage();
  return which == 0 ? small : large;
}

// The argument selects the message. The parsed value dies at the end of each pass, so the time
// covers freeing the tree as well as building it.
void BM_Parse(benchmark::State& state) {
  const std::string& text = messageFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Json value = host::parseControlJson(text);
    // Makes the result count as used, so the compiler cannot drop the parse.
    benchmark::DoNotOptimize(value);
  }
  // The total over all passes, from which the library derives a rate: 1000 passes over 4000 bytes
  // count as 4000000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_Serialize(benchmark::State& state) {
  // Parsed once, outside the timed loop, so only writing is measured, and on a tree such as the
  // parser itself builds.
  const Json value = host::parseControlJson(messageFor(static_cast<int>(state.range(0))));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = host::serializeJson(&value);
    // Kept outside the loop because the text is gone after each pass; every pass writes the same
    // value, so the last size stands for all.
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(std::to_string(size) + " bytes");
}

void BM_SerializeExact(benchmark::State& state) {
  const Json value = host::parseControlJson(messageFor(static_cast<int>(state.range(0))));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = host::serializeJsonExact(&value);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The anchor: a general-purpose parser and writer on the same bytes.
void BM_AnchorParse(benchmark::State& state) {
  const std::string& text = messageFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // This overload throws on malformed text, so no result check is needed; the value is freed
    // within the pass, as in BM_Parse.
    boost::json::value value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Writes from Boost's own tree, parsed before timing starts, so neither side pays for converting
// the other's values.
void BM_AnchorSerialize(benchmark::State& state) {
  const boost::json::value value = boost::json::parse(messageFor(static_cast<int>(state.range(0))));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = boost::json::serialize(value);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

#if ZORVANE_HAVE_CJSON
// The anchor the goals name: a small C parser that allocates one node per value and one block
// per string, as ours does per member; its value is freed inside the loop as ours is.
void BM_CjsonParse(benchmark::State& state) {
  const std::string& text = messageFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cJSON* value = cJSON_ParseWithLength(text.data(), text.size());
    // Null means nothing was allocated for the caller, so there is nothing to delete before
    // leaving. After SkipWithError the loop must be left explicitly.
    if (value == nullptr) {
      state.SkipWithError("cJSON refused the message");
      return;
    }
    benchmark::DoNotOptimize(value);
    // Without this each pass would leak a tree, and the comparison would leave out the freeing
    // that BM_Parse pays for in its destructor.
    cJSON_Delete(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CjsonPrint(benchmark::State& state) {
  const std::string& source = messageFor(static_cast<int>(state.range(0)));
  // This function owns the tree across the whole loop and must release it with cJSON_Delete
  // afterwards.
  cJSON* value = cJSON_ParseWithLength(source.data(), source.size());
  if (value == nullptr) {
    state.SkipWithError("cJSON refused the message");
    return;
  }
  std::size_t size = 0;
  for (auto _ : state) {
    char* text = cJSON_PrintUnformatted(value);
    if (text == nullptr) {
      state.SkipWithError("cJSON could not print");
      // Leaves the loop rather than the function, so that the tree is still deleted below.
      break;
    }
    // cJSON returns a bare pointer without a length, so the text has to be scanned for its end,
    // within the timed pass.
    size = std::strlen(text);
    benchmark::DoNotOptimize(text);
    // The printed text belongs to the caller. Plain free matches cJSON's default allocator, which
    // nothing here replaces.
    std::free(text);
  }
  cJSON_Delete(value);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Registered inside the same condition as the functions, so a build without cJSON has no
// benchmarks under these names.
BENCHMARK(BM_CjsonParse)->Arg(0)->Arg(1);
BENCHMARK(BM_CjsonPrint)->Arg(0)->Arg(1);
#endif

// Each Arg registers one run named after the function and its argument, such as "BM_Parse/0" for
// the small message. The pairs in main refer to these names as strings, so renaming a function or
// changing an argument means changing them there too.
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);
BENCHMARK(BM_Serialize)->Arg(0)->Arg(1);
BENCHMARK(BM_SerializeExact)->Arg(0)->Arg(1);
BENCHMARK(BM_AnchorParse)->Arg(0)->Arg(1);
BENCHMARK(BM_AnchorSerialize)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // Needs exactly the flag and a directory; any other command line goes on to the benchmarks.
  if (argc == 3 && std::string_view(argv[1]) == "--dump") {
    const std::string dir = argv[2];
    // Binary mode keeps the file byte for byte what the benchmarks parse. The directory must
    // already exist, since ofstream creates files but not directories.
    std::ofstream(dir + "/small.json", std::ios::binary) << messageFor(0);
    std::ofstream(dir + "/large.json", std::ios::binary) << messageFor(1);
    std::cout << messageFor(0).size() << " " << messageFor(1).size() << "\n";
    return 0;
  }
  // In each pair our benchmark comes first and the anchor second, always on the same message. With
  // 6 us against 8 us the ratio is 0.75, so lower is better for ours.
  return bench::runWithRatios(argc, argv,
                              {{"BM_Parse/0", "BM_CjsonParse/0", ""},
                               {"BM_Parse/1", "BM_CjsonParse/1", ""},
                               {"BM_Serialize/0", "BM_CjsonPrint/0", ""},
                               {"BM_Serialize/1", "BM_CjsonPrint/1", ""},
                               {"BM_Parse/0", "BM_AnchorParse/0", ""},
                               {"BM_Parse/1", "BM_AnchorParse/1", ""},
                               {"BM_Serialize/0", "BM_AnchorSerialize/0", ""},
                               {"BM_Serialize/1", "BM_AnchorSerialize/1", ""},
                               {"BM_SerializeExact/0", "BM_AnchorSerialize/0", ""},
                               {"BM_SerializeExact/1", "BM_AnchorSerialize/1", ""}});
}
