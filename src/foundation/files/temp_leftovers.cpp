#include "foundation/files/temp_leftovers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/text/text.h"

namespace host {
namespace {

std::size_t removeLeftovers(const std::vector<std::filesystem::path>& files, bool byAge) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    const fs::file_time_type now = fs::file_time_type::clock::now();
    std::vector<fs::path> folders;
    for (const fs::path& file : files) {
        if (std::find(folders.begin(), folders.end(), file.parent_path()) == folders.end())
            folders.push_back(file.parent_path());
    }
    for (const fs::path& folder : folders) {
        try {
            std::error_code ec;
            fs::directory_iterator entries(folder, ec);
            if (ec) continue;
            std::vector<fs::path> strays;
            for (const fs::directory_entry& entry : entries) {
                const fs::file_status status = entry.symlink_status(ec);
                if (ec || !fs::is_regular_file(status)) continue;
                const std::optional<std::u16string> owner = uniqueTempFileOwner(entry.path().filename().u16string());
                if (!owner) continue;
                const bool owned = std::any_of(files.begin(), files.end(), [&](const fs::path& file) {
                    return file.parent_path() == folder && file.filename().u16string() == *owner;
                });
                if (!owned) continue;
                if (byAge) {
                    const fs::file_time_type written = entry.last_write_time(ec);
                    // One whose time cannot be read now is judged at the owner's next turn.
                    if (ec || !isTempLeftover(written, now)) continue;
                }
                strays.push_back(entry.path());
            }
            for (const fs::path& stray : strays) {
                if (fs::remove(stray, ec) && !ec) ++removed;
            }
        } catch (...) {
            // A folder that cannot be listed now is swept by the owner's next turn.
        }
    }
    return removed;
}

}  // namespace

bool isTempLeftover(std::filesystem::file_time_type written, std::filesystem::file_time_type now) {
    return written <= now - kTempLeftoverAge || written >= now + kTempLeftoverAge;
}

std::size_t removeTempFileLeftovers(const std::vector<std::filesystem::path>& files) {
    return removeLeftovers(files, true);
}

std::size_t removeAllTempFileLeftovers(const std::vector<std::filesystem::path>& files) {
    return removeLeftovers(files, false);
}

}  // namespace host
