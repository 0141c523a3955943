#include "foundation/platform/linux/writer_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

namespace host {
namespace {

// Decimal digits without a leading zero, within pid_t.
std::optional<long long> decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<pid_t> writerTempProcess(std::string_view name, const WriterTempPattern& pattern) {
    if (name.size() <= pattern.prefix.size() + pattern.suffix.size()) return std::nullopt;
    if (name.substr(0, pattern.prefix.size()) != pattern.prefix ||
        name.substr(name.size() - pattern.suffix.size()) != pattern.suffix) {
        return std::nullopt;
    }
    std::string_view middle = name.substr(pattern.prefix.size(), name.size() - pattern.prefix.size() - pattern.suffix.size());
    if (pattern.counted) {
        const std::size_t dot = middle.find('.');
        if (dot == std::string_view::npos || !decimal(middle.substr(dot + 1))) return std::nullopt;
        middle = middle.substr(0, dot);
    }
    const std::optional<long long> process = decimal(middle);
    if (!process || *process <= 0 || *process > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(*process);
}

bool linuxProcessRuns(pid_t process) { return ::kill(process, 0) == 0 || errno == EPERM; }

std::size_t removeDeadWriterTemps(int folder, const WriterTempPattern& pattern) {
    const int listed = ::dup(folder);
    if (listed < 0) return 0;
    DIR* entries = ::fdopendir(listed);
    if (entries == nullptr) {
        ::close(listed);
        return 0;
    }
    ::rewinddir(entries);
    std::vector<std::string> strays;
    while (const dirent* entry = ::readdir(entries)) {
        const std::optional<pid_t> process = writerTempProcess(entry->d_name, pattern);
        if (!process || *process == ::getpid() || linuxProcessRuns(*process)) continue;
        struct stat info {};
        if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        strays.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    std::size_t removed = 0;
    for (const std::string& stray : strays) {
        if (::unlinkat(folder, stray.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

std::size_t removeDeadWriterTemps(const std::filesystem::path& folder, const WriterTempPattern& pattern) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return 0;
    const std::size_t removed = removeDeadWriterTemps(descriptor, pattern);
    ::close(descriptor);
    return removed;
}

}  // namespace host
