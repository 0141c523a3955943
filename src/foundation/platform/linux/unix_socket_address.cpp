#include "foundation/platform/linux/unix_socket_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace host {
namespace {

bool fill(sockaddr_un& address, const std::string& text) {
    if (text.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

std::optional<UnixSocketAddress> UnixSocketAddress::of(const std::filesystem::path& path) {
    UnixSocketAddress out;
    if (fill(out.address_, path.native())) return out;
    const std::string name = path.filename().native();
    const std::filesystem::path folder = path.parent_path();
    if (name.empty() || folder.empty()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    out.folder_ = fd;
    if (!fill(out.address_, "/proc/self/fd/" + std::to_string(fd) + "/" + name)) {
        errno = ENAMETOOLONG;
        return std::nullopt;  // the destructor closes the folder
    }
    return out;
}

UnixSocketAddress::UnixSocketAddress(UnixSocketAddress&& other) noexcept
    : address_(other.address_), folder_(other.folder_) {
    other.folder_ = -1;
}

UnixSocketAddress::~UnixSocketAddress() {
    if (folder_ >= 0) {
        const int saved = errno;
        ::close(folder_);
        errno = saved;
    }
}

}  // namespace host
