#include "foundation/linux/machine_json_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "foundation/linux/linux_root.h"

namespace host {
namespace {

class FileLock {
public:
    explicit FileLock(std::string_view name) {
        std::error_code ec;
        std::filesystem::create_directories(linuxRunDir(), ec);
        const auto path = linuxRunFile(std::string(name) + ".lock");
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::runtime_error(linuxPathError("Cannot lock the simulated machine file", path, errno));
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

Json readMachineJson(std::string_view name) {
    const auto path = linuxMachineFile(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (!std::filesystem::exists(path)) return Json(JsonObject{});
        throw std::runtime_error(linuxPathError("Cannot read the simulated machine file", path, errno));
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseControlJson(text);
}

void writeMachineJson(std::string_view name, const Json& value) {
    static std::atomic<unsigned> counter{0};
    const auto path = linuxMachineFile(name);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const auto temp = path.parent_path() /
                      ("." + std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << serializeJson(&value) << "\n";
        if (!out) throw std::runtime_error(linuxPathError("Cannot write the simulated machine file", temp, errno));
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) throw std::runtime_error(linuxPathError("Cannot write the simulated machine file", path, ec.value()));
}

void updateMachineJson(std::string_view name, const std::function<bool(Json&)>& change) {
    FileLock lock(name);
    Json value = readMachineJson(name);
    if (change(value)) writeMachineJson(name, value);
}

}  // namespace host
