#include "foundation/platform/linux/process_facts.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// The Windows codes the simulation reports for the cases Windows would.
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kGeneralFailure = 31;
constexpr std::uint32_t kInsufficientBuffer = 122;

std::uint32_t moduleFileName(char16_t* buffer, std::uint32_t capacity, std::uint32_t& error) {
    std::error_code ec;
    const std::filesystem::path target = linuxProcessImage("self", ec);
    if (ec) {
        error = ec.value() == ENOENT ? kFileNotFound
                : ec.value() == EACCES ? kAccessDenied
                                       : kGeneralFailure;
        return 0;
    }
    const auto wide = tryToWide(target.native());
    if (!wide || wide->empty()) {
        error = kInvalidData;
        return 0;
    }
    // Like Windows: a name that does not fit is cut to the buffer and reported as its size.
    if (wide->size() >= capacity) {
        wide->copy(buffer, capacity);
        error = kInsufficientBuffer;
        return capacity;
    }
    wide->copy(buffer, wide->size());
    buffer[wide->size()] = u'\0';
    error = 0;
    return static_cast<std::uint32_t>(wide->size());
}

}  // namespace

std::filesystem::path linuxProcessImage(const std::string& entry, std::error_code& error) {
    return linuxLinkedImage("/proc/" + entry + "/exe", error);
}

std::filesystem::path linuxLinkedImage(const std::filesystem::path& link, std::error_code& error) {
    std::string image = std::filesystem::read_symlink(link, error).string();
    if (error) return {};
    constexpr std::string_view kReplaced = " (deleted)";
    if (image.size() > kReplaced.size() && image.ends_with(kReplaced)) image.resize(image.size() - kReplaced.size());
    return image;
}

ProcessFactsAccess linuxProcessFactsAccess() {
    ProcessFactsAccess access;
    access.moduleFileName = moduleFileName;
    access.administratorsMembership = [] { return std::optional<bool>(::geteuid() == 0); };
    access.activeConsoleSessionId = []() -> std::uint32_t {
        try {
            return simulatedConsoleSessionId(readSimulatedSessions());
        } catch (const std::exception&) {
            return kNoSessionId;
        }
    };
    access.enumerateSessions = []() -> std::optional<std::vector<SessionEntry>> {
        try {
            std::vector<SessionEntry> entries;
            for (const auto& session : readSimulatedSessions()) {
                entries.push_back({session.id, session.state});
            }
            return entries;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    return access;
}

ProcessFactsAccess platformProcessFactsAccess() { return linuxProcessFactsAccess(); }

}  // namespace host
