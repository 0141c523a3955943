// The address of a Unix socket named by a path of any length. sun_path holds at most 107 bytes
// and a root under a long temporary folder passes that; such a path is reached through its
// folder instead, opened for as long as the address lives, as "/proc/self/fd/<n>/<name>", which
// names the same socket for bind() and connect().
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>

namespace host {

class UnixSocketAddress {
public:
    // The path as it stands when it fits, else the folder's form; nothing with errno set when
    // the folder cannot be opened (its errno) or even the short form cannot hold the name
    // (ENAMETOOLONG).
    static std::optional<UnixSocketAddress> of(const std::filesystem::path& path);

    UnixSocketAddress(UnixSocketAddress&& other) noexcept;
    UnixSocketAddress& operator=(UnixSocketAddress&&) = delete;
    UnixSocketAddress(const UnixSocketAddress&) = delete;
    ~UnixSocketAddress();

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof(address_); }
    // True when the address goes through the folder.
    bool throughFolder() const { return folder_ >= 0; }

private:
    UnixSocketAddress() = default;
    sockaddr_un address_{};
    int folder_ = -1;
};

}  // namespace host
