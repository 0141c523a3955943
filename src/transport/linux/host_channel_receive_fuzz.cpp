// libFuzzer target for the host channel's WebSocket receive path in the Linux build: a loopback
// server completes the upgrade and then sends the input as the raw bytes of the connection
// (frames as a broker would send them, or anything else) and closes its side. The client is the
// real platform table (Boost.Beast), read as the channel thread reads it, 16 KiB at a time.
// Every receive must end (the server's close makes sure of that), report no more than the buffer
// holds and one of the buffer types; every complete text message must be UTF-8; after a close
// the close status must be readable.
// Fuzz sources: host_channel_socket_linux.cpp dpapi.cpp text.cpp
// Each input is a loopback connection of its own: fewer runs.
// Fuzz runs: 1/5
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/host_channel_socket.h"
#include "transport/linux/websocket_server_testing.h"

namespace {

using namespace host;

// One connection at a time: the fuzzer's thread connects, the server thread answers it.
struct Server {
  int listener = -1;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;  // what the next connection gets after the upgrade

  Server() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      testing::readHttpHead(connection, request);
      const std::string response = testing::webSocketUpgradeAnswer(request);
      std::vector<std::uint8_t> payload;
      {
        std::lock_guard<std::mutex> lock(mutex);
        payload = bytes;
      }
      // One write: a second small one would wait for the client's delayed acknowledgement.
      std::string all = response;
      all.append(reinterpret_cast<const char*>(payload.data()), payload.size());
      writeAll(connection, all.data(), all.size());
      ::shutdown(connection, SHUT_WR);
      // Drain what the client sends (pongs, its close frame) until it goes.
      char buffer[4096];
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(connection);
    }
  }

  static void writeAll(int socket, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
};

bool validUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  static const HostChannelAccess channel = linuxHostChannelAccess();
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    server.bytes.assign(data, data + size);
  }
  std::uint32_t error = 0;
  ChannelHandle session = channel.openSession(u"ZorvaneHost/1.0.0", ChannelTimeouts{}, error);
  ChannelHandle connection = channel.connect(session, u"127.0.0.1", server.port, error);
  ChannelHandle request = channel.openRequest(connection, u"/api/v1/hosts/channel", false, error);
  if (!request || channel.sendRequest(request, u"Authorization: Host fuzz\r\n") != 0 ||
      channel.receiveResponse(request) != 0) {
    std::abort();  // the loopback upgrade itself must work
  }
  ChannelHandle socket = channel.completeUpgrade(request, error);
  if (!socket) std::abort();

  std::vector<std::uint8_t> buffer(16384);
  std::string message;
  for (;;) {
    std::uint32_t read = 0;
    std::uint32_t type = 0;
    if (channel.receive(socket, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, type) != 0) break;
    if (read > buffer.size()) std::abort();
    if (type == kWebSocketClose) {
      std::uint16_t code = 0;
      if (channel.queryCloseStatus(socket, code) != 0) std::abort();
      break;
    }
    if (type > kWebSocketUtf8Fragment) std::abort();
    if (type == kWebSocketUtf8Message || type == kWebSocketUtf8Fragment) {
      message.append(reinterpret_cast<const char*>(buffer.data()), read);
      if (type == kWebSocketUtf8Message) {
        if (!validUtf8(message)) std::abort();
        message.clear();
      }
    }
  }
  channel.closeHandle(socket);
  return 0;
}
