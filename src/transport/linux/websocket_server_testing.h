// The server half of a WebSocket upgrade over a POSIX socket, for loopback peers inside test
// programs (the receive fuzz target, the channel benchmark): read the client's request head and
// answer 101 with the accept key of its Sec-WebSocket-Key.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace host::testing {

// A listening socket on a free loopback port, and the port; -1 (port 0) when one cannot be made.
inline int listenOnLoopback(std::uint16_t& port, int backlog = 1) {
  port = 0;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// The request head up to and including the blank line; false when the client went first.
// Bytes after the head (none from a client that waits for the answer) are dropped.
inline bool readHttpHead(int socket, std::string& head) {
  head.clear();
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Base64 of SHA-1 over the request's key and the protocol's fixed GUID; empty without a key.
inline std::string webSocketAcceptKey(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "\r\nsec-websocket-key:";
  const auto at = lower.find(name);
  if (at == std::string::npos) return {};
  auto start = at + name.size();
  while (start < head.size() && head[start] == ' ') ++start;
  const std::string key =
      head.substr(start, head.find("\r\n", start) - start) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

inline std::string webSocketUpgradeAnswer(const std::string& head) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         webSocketAcceptKey(head) + "\r\n\r\n";
}

}  // namespace host::testing
