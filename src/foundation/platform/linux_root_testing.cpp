#include "foundation/platform/linux_root_testing.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace host {
namespace {

std::filesystem::path makePrivateFolder() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "zorvane-root-%016llx",
                      static_cast<unsigned long long>(random()));
        const std::filesystem::path candidate = base / name;
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            return candidate;
        }
    }
    throw std::runtime_error("Cannot create a temporary simulation root");
}

}  // namespace

ScopedLinuxRoot::ScopedLinuxRoot()
    : top_(makePrivateFolder()), path_(top_), previous_(exchangeLinuxRootVariable(path_.string())) {}

ScopedLinuxRoot::~ScopedLinuxRoot() {
    exchangeLinuxRootVariable(previous_);
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
}

void ScopedLinuxRoot::deepen(std::size_t length) {
    const std::size_t now = path_.native().size() + 1;
    const std::filesystem::path deeper = path_ / std::string(length > now ? length - now : 1, 'd');
    std::filesystem::create_directory(deeper);
    std::filesystem::permissions(deeper, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    path_ = deeper;
    exchangeLinuxRootVariable(path_.string());
}

void ScopedLinuxRoot::writeFile(std::string_view relativePath, std::string_view content) const {
    const std::filesystem::path target = path_ / std::filesystem::path(std::string(relativePath));
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot write test file " + target.string());
}

}  // namespace host
