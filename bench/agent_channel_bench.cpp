// The host's send path on the host channel, on loopback: the service agent pushes 10 000 small
// control messages, then 1 000 media frames of 1 MiB, through its send queue, its sender thread
// and the real WebSocket client (Boost.Beast over plain TCP). The other end is a sink in a child
// process that completes the upgrade, acknowledges capabilities and heartbeats, and otherwise
// reads in 1 MiB pieces and skips binary payloads unread, so that it is not what limits the rate.
//
// Reports the throughput of both parts, the CPU the host's send path spends (the whole process
// less the producer thread that makes the frames; user and system time, in percent of one core
// and per MiB sent), how often the producer waited for room (it waits rather than let the queue
// drop frames) and the peak resident memory. Compared in the same run with:
//   - the sink's own CPU for the same bytes (to show it is not the bottleneck);
//   - the bare transport: the same 1 000 frames written to the same sink with send() from one
//     thread as the leanest client would write them: one frame per message, its header built and
//     its payload masked (a client must mask) with a fresh key in the timed loop. Its throughput
//     and CPU per MiB are the ceiling; cpuRatio is the send path's CPU per MiB over the bare
//     one's (goal: 2 or less). Five rounds of the agent's connection and then the bare one;
//     printed are the medians over the rounds and cpuRatioMin.
//
// Figures mean something only from an optimised build without sanitizers:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_agent_channel_bench
//   build/release/bin/bench_agent_channel_bench
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker/channel/agent.h"
#include "transport/linux/websocket_server_testing.h"

namespace {

using namespace host;

constexpr std::size_t kFrameBytes = 1 << 20;
constexpr int kMediaFrames = 1000;
constexpr int kControlMessages = 10000;
constexpr int kRepetitions = 5;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// User plus system seconds of this process so far.
double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

bool sendAll(int socket, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A server frame (never masked) with a text payload.
std::string serverText(const std::string& text) {
  std::string frame = {static_cast<char>(0x81), static_cast<char>(text.size())};  // short texts only
  return frame + text;
}

// The sink's side, run in the child: serves connections one after the other. Reports on
// `report` one line per event: "port N", and "<marker> <cpu seconds>" when a text message holds
// one of the markers.
[[noreturn]] void runSink(int report) {
  const auto say = [report](const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(report, text.data(), text.size());
  };
  const auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::to_string(seconds(usage.ru_utime) + seconds(usage.ru_stime));
  };
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    _exit(1);
  }
  say("port " + std::to_string(ntohs(address.sin_port)));
  std::vector<char> buffer(kFrameBytes);
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    std::string head;
    std::string answer;
    if (testing::readHttpHead(connection, head)) answer = testing::webSocketUpgradeAnswer(head);
    if (answer.empty() || !sendAll(connection, answer.data(), answer.size())) {
      ::close(connection);
      continue;
    }
    // Frame walk: header, then either skip the payload (binary, continuation) or collect and
    // unmask it (text, close). `pending` holds unread bytes from `at` on and is compacted once
    // per receive, so a receive full of small fragments costs one move, not one per fragment.
    std::string pending;
    std::size_t at = 0;
    std::uint64_t skip = 0;
    bool open = true;
    while (open) {
      const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      std::size_t from = 0;
      const auto size = static_cast<std::size_t>(n);
      if (skip > 0 && pending.size() == at) {
        const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(skip, size));
        skip -= used;
        from = used;
      }
      pending.append(buffer.data() + from, size - from);
      for (;;) {
        if (skip > 0) {
          const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(skip, pending.size() - at));
          at += used;
          skip -= used;
          if (skip > 0) break;
        }
        const std::size_t left = pending.size() - at;
        if (left < 2) break;
        const char* head = pending.data() + at;
        const auto b0 = static_cast<unsigned char>(head[0]);
        const auto b1 = static_cast<unsigned char>(head[1]);
        std::size_t headerBytes = 2;
        std::uint64_t payload = b1 & 0x7F;
        if (payload == 126) headerBytes += 2;
        if (payload == 127) headerBytes += 8;
        if (b1 & 0x80) headerBytes += 4;
        if (left < headerBytes) break;
        if (payload >= 126) {
          const std::size_t count = payload == 126 ? 2 : 8;
          payload = 0;
          for (std::size_t i = 0; i < count; ++i) payload = payload << 8 | static_cast<unsigned char>(head[2 + i]);
        }
        const int opcode = b0 & 0x0F;
        if (opcode == 1 || opcode == 8) {
          if (left < headerBytes + payload) break;
          std::string text(head + headerBytes, static_cast<std::size_t>(payload));
          if (b1 & 0x80) {
            const char* mask = head + headerBytes - 4;
            for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ mask[i % 4]);
          }
          at += headerBytes + static_cast<std::size_t>(payload);
          if (opcode == 8) {
            open = false;
            break;
          }
          if (text.find("\"type\":\"host.capabilities\"") != std::string::npos) {
            const std::string ack = serverText("{\"type\":\"host.capabilities.ack\",\"accepted\":true}");
            sendAll(connection, ack.data(), ack.size());
            say("connected " + cpu());
          } else if (text.find("\"type\":\"host.heartbeat\"") != std::string::npos) {
            const std::string ack = serverText("{\"type\":\"host.heartbeat.ack\"}");
            sendAll(connection, ack.data(), ack.size());
          } else if (text.find("bench.control.done") != std::string::npos) {
            say("control.done " + cpu());
          } else if (text.find("bench.media.done") != std::string::npos) {
            say("media.done " + cpu());
          }
        } else {
          at += headerBytes;
          skip = payload;
        }
      }
      pending.erase(0, at);
      at = 0;
    }
    ::close(connection);
  }
}

struct Sink {
  pid_t pid = -1;
  int report = -1;
  std::uint16_t port = 0;
  std::string unread;

  Sink() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      // Ends with the benchmark, also when that is killed: it would wait in accept for good.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
      ::close(fds[0]);
      runSink(fds[1]);
    }
    ::close(fds[1]);
    report = fds[0];
    const std::string first = line(5000);
    if (first.rfind("port ", 0) == 0) port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  }
  ~Sink() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (report >= 0) ::close(report);
  }
  // The next report line, or empty after `ms` without one.
  std::string line(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto end = unread.find('\n');
      if (end != std::string::npos) {
        std::string text = unread.substr(0, end);
        unread.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{report, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[256];
      const ssize_t n = ::read(report, buffer, sizeof buffer);
      if (n <= 0) return {};
      unread.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The sink's CPU seconds at `marker`, or a negative number when it does not come.
  double waitFor(const std::string& marker, int ms) {
    for (std::string l = line(ms); !l.empty(); l = line(ms)) {
      if (l.rfind(marker + " ", 0) == 0) return std::stod(l.substr(marker.size() + 1));
    }
    return -1;
  }
};

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The bare transport: the upgrade by hand, then the frames as one client would write them, each
// masked with its own key. Returns the sending thread's CPU seconds.
double sendRaw(std::uint16_t port, Sink& sink, double& wall) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string request = "GET /api/v1/hosts/channel HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  std::string answer;
  if (!sendAll(s, request.data(), request.size()) || !testing::readHttpHead(s, answer)) return -1;
  std::vector<std::uint8_t> payload(kFrameBytes, 7);
  std::vector<std::uint8_t> frame(14 + kFrameBytes);
  std::uint32_t key = 0x9E3779B9u;
  const double cpuStart = threadCpu();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMediaFrames; ++i) {
    key = key * 1664525u + 1013904223u;
    const std::uint8_t header[10] = {0x82, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 0};  // binary, masked, 1 MiB
    std::memcpy(frame.data(), header, sizeof header);
    std::memcpy(frame.data() + 10, &key, 4);
    std::uint64_t wide = 0;
    for (int b = 0; b < 8; ++b) wide |= static_cast<std::uint64_t>(frame[10 + b % 4]) << (8 * b);
    const std::uint8_t* from = payload.data();
    std::uint8_t* to = frame.data() + 14;
    for (std::size_t at = 0; at < kFrameBytes; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, from + at, 8);
      word ^= wide;
      std::memcpy(to + at, &word, 8);
    }
    if (!sendAll(s, frame.data(), frame.size())) return -1;
  }
  const std::string done = "{\"type\":\"bench.media.done\"}";
  std::vector<std::uint8_t> text = {0x81, static_cast<std::uint8_t>(0x80 | done.size()), 0, 0, 0, 0};
  text.insert(text.end(), done.begin(), done.end());
  sendAll(s, text.data(), text.size());
  const double cpu = threadCpu() - cpuStart;
  if (sink.waitFor("media.done", 120000) < 0) return -1;
  wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(s);
  return cpu;
}

struct AgentFigures {
  double controlSeconds = 0, mediaSeconds = 0, hostCpu = 0, sinkCpu = 0;
  std::uint64_t waits = 0;
  std::string failure;
};

// One connection of the real agent: the control messages, then the media frames.
AgentFigures agentRun(Sink& sink) {
  AgentFigures figures;
  AgentBrokerLinks links;
  const std::uint16_t port = sink.port;
  links.beginAttempt = [](std::uint64_t) { return std::uint64_t{1}; };
  links.endpoint = [port](const std::u16string&, const std::u16string&) {
    return ChannelEndpoint{false, u"127.0.0.1", port};
  };
  AgentBridge bridge;
  Agent agent(nullptr, &bridge, nullptr, &links);
  AgentCredentials credentials;
  credentials.origin = u"http://127.0.0.1";
  credentials.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
  agent.start(credentials);
  double sinkCpu = sink.waitFor("connected", 20000);
  if (sinkCpu < 0) {
    agent.stop();
    figures.failure = "no connection";
    return figures;
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kControlMessages; ++i) {
    // More than 1024 queued control messages is a stall that ends the connection.
    while (agent.queuedMessages() >= 1000) {
      ++figures.waits;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    agent.sendText("{\"type\":\"bench.control\",\"n\":" + std::to_string(i) + "}");
  }
  agent.sendText("{\"type\":\"bench.control.done\"}");
  sinkCpu = sink.waitFor("control.done", 120000);
  if (sinkCpu < 0) figures.failure = "control messages did not arrive";
  figures.controlSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double processStart = processCpu();
  const double producerStart = threadCpu();
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMediaFrames; ++i) {
    // Offered as fast as the queue takes it: a producer that outruns the channel would only
    // see frames dropped, so it waits while the media part is nearly full.
    while (agent.queuedMessages() >= 6) {
      ++figures.waits;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    OutgoingMessage frame;
    frame.text = false;
    frame.payload.assign(kFrameBytes, static_cast<std::uint8_t>(i));
    frame.payload[0] = 2;  // audio: never skipped for a key frame
    agent.enqueueOutbound(std::move(frame));
  }
  agent.sendText("{\"type\":\"bench.media.done\"}");
  const double sinkDone = sink.waitFor("media.done", 120000);
  if (sinkDone < 0) figures.failure = "media did not arrive";
  figures.mediaSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.hostCpu = (processCpu() - processStart) - (threadCpu() - producerStart);
  figures.sinkCpu = sinkDone - sinkCpu;
  agent.stop();
  return figures;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// kRepetitions rounds, each the agent's connection then the bare transport's, so both meet the
// same machine; the counters are medians over the rounds, cpuRatio also its minimum.
void BM_HostChannelSendPath(benchmark::State& state) {
  Sink sink;
  if (sink.port == 0) {
    state.SkipWithError("sink did not start");
    return;
  }
  std::vector<double> control, media, hostCpu, sinkPct, raw, rawCpu, ratio;
  std::uint64_t waits = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRepetitions; ++r) {
      const AgentFigures figures = agentRun(sink);
      if (!figures.failure.empty()) {
        state.SkipWithError(figures.failure.c_str());
        return;
      }
      double rawWall = 0;
      const double rawSeconds = sendRaw(sink.port, sink, rawWall);
      if (rawSeconds <= 0 || rawWall <= 0) {
        state.SkipWithError("the bare transport failed");
        return;
      }
      waits += figures.waits;
      control.push_back((kControlMessages + 1) / figures.controlSeconds);
      media.push_back(kMediaFrames / figures.mediaSeconds);
      hostCpu.push_back(figures.hostCpu);
      sinkPct.push_back(100 * figures.sinkCpu / figures.mediaSeconds);
      raw.push_back(kMediaFrames / rawWall);
      rawCpu.push_back(rawSeconds);
      ratio.push_back(figures.hostCpu / rawSeconds);
    }
  }
  const double mib = kMediaFrames;
  state.counters["controlMsgPerSec"] = medianOf(control);
  state.counters["mediaMiBPerSec"] = medianOf(media);
  state.counters["sendPathCpuMsPerMiB"] = 1000 * medianOf(hostCpu) / mib;
  state.counters["sinkCpuPct"] = medianOf(sinkPct);
  state.counters["rawMiBPerSec"] = medianOf(raw);
  state.counters["rawCpuMsPerMiB"] = 1000 * medianOf(rawCpu) / mib;
  state.counters["cpuRatio"] = medianOf(ratio);
  state.counters["cpuRatioMin"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["producerWaits"] = static_cast<double>(waits);
  state.counters["peakRssMiB"] = peakRssKiB() / 1024.0;
}

BENCHMARK(BM_HostChannelSendPath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
