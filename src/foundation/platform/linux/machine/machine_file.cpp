#include "foundation/platform/linux/machine/machine_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/writer_temps.h"

namespace host {
namespace {

constexpr const char* kJsonWriteFailure = "Cannot write the simulated machine file";

}  // namespace

std::optional<LinuxFileStamp> linuxFileStamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return LinuxFileStamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size, info.st_ino};
}

MachineFileLock::MachineFileLock(std::string_view name, const char* failureText) {
    std::error_code ec;
    std::filesystem::create_directories(linuxRunDir(), ec);
    const auto path = linuxRunFile(std::string(name) + ".lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error(linuxPathError(failureText, path, errno));
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

MachineFileLock::~MachineFileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

std::string readMachineFile(std::string_view name, std::size_t maxBytes, const char* failureText) {
    const std::filesystem::path path = linuxMachineFile(name);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(linuxPathError(failureText, path, errno));
    // One byte past the bound is enough for the caller's parser to refuse an oversized file. Read
    // in pieces: a buffer of the whole bound, cleared on every read, costs more than the small
    // files themselves.
    std::string text;
    char piece[4096];
    while (text.size() <= maxBytes) {
        in.read(piece, static_cast<std::streamsize>(std::min(sizeof piece, maxBytes + 1 - text.size())));
        if (in.bad()) throw std::runtime_error(linuxPathError(failureText, path, errno));
        text.append(piece, static_cast<std::size_t>(in.gcount()));
        if (!in) break;
    }
    return text;
}

void writeMachineFile(std::string_view name, std::string_view text, const char* failureText) {
    const std::filesystem::path path = linuxMachineFile(name);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw std::runtime_error(linuxPathError(failureText, path.parent_path(), ec.value()));
    // Unique per process and call, so concurrent writers never share a temporary file; those of
    // writers killed before their rename go here, the live ones' stay.
    static std::atomic<unsigned> counter{0};
    const WriterTempPattern pattern{"." + path.filename().string() + ".", ".new", true};
    removeDeadWriterTemps(path.parent_path(), pattern);
    std::string tempName = pattern.prefix;
    tempName += std::to_string(::getpid());
    tempName += '.';
    tempName += std::to_string(counter++);
    tempName += ".new";
    const std::filesystem::path temp = path.parent_path() / tempName;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            const int error = errno;
            std::filesystem::remove(temp, ec);
            throw std::runtime_error(linuxPathError(failureText, temp, error));
        }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        const int error = ec.value();
        std::filesystem::remove(temp, ec);
        throw std::runtime_error(linuxPathError(failureText, path, error));
    }
}

Json readMachineJson(std::string_view name) {
    std::error_code ec;
    if (!std::filesystem::exists(linuxMachineFile(name), ec) && !ec) return Json(JsonObject{});
    // The reader refuses anything past its bound, so a larger file need not be read whole.
    return parseControlJson(readMachineFile(name, kControlJsonMaxBytes, "Cannot read the simulated machine file"));
}

void writeMachineJson(std::string_view name, const Json& value) {
    writeMachineFile(name, serializeJson(&value) + "\n", kJsonWriteFailure);
}

void updateMachineJson(std::string_view name, const std::function<bool(Json&)>& change) {
    MachineFileLock lock(name, "Cannot lock the simulated machine file");
    Json value = readMachineJson(name);
    if (change(value)) writeMachineJson(name, value);
}

}  // namespace host
