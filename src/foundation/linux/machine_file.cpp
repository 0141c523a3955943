#include "foundation/linux/machine_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "foundation/linux/linux_root.h"

namespace host {

std::string readMachineFile(std::string_view name, std::size_t maxBytes, const char* failureText) {
    const std::filesystem::path path = linuxMachineFile(name);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(linuxPathError(failureText, path, errno));
    // One byte past the bound is enough for the caller's parser to refuse an oversized file.
    std::string text(maxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) throw std::runtime_error(linuxPathError(failureText, path, errno));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

void writeMachineFile(std::string_view name, std::string_view text, const char* failureText) {
    const std::filesystem::path path = linuxMachineFile(name);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw std::runtime_error(linuxPathError(failureText, path.parent_path(), ec.value()));
    // Unique per process and call, so concurrent writers never share a temporary file.
    static std::atomic<unsigned> counter{0};
    std::string tempName = ".";
    tempName += path.filename().string();
    tempName += '.';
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

}  // namespace host
