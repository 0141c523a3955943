/*
 * Supplies the drive helper with its Linux side: frames travel over standard input and output,
 * while WinFsp, the registry, the user's SID and the drive letters come from the simulated
 * machine. It returns a table of functions that capture nothing, so the table can be copied
 * freely. The one object kept between calls is the simulated WinFsp API, which the file systems
 * made here share.
 */
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "drive/fs/fs_platform.h"
#include "drive/fs/share/share_fs.h"
#include "drive/fs/share/winfsp_api.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/text/text.h"

namespace host::drive::fs {

FsHelperPlatform linuxFsHelperPlatform() {
    FsHelperPlatform p;
    // F_GETFD fails on a descriptor that is not open, so this tells whether the helper was started
    // with both ends connected, without reading or writing a byte.
    p.haveStdio = [] { return fcntl(0, F_GETFD) != -1 && fcntl(1, F_GETFD) != -1; };
    p.stdio = [] {
        Helper::Transport t;
        t.read = [](std::uint8_t* buffer, std::size_t capacity) -> std::size_t {
            for (;;) {
                // At most 1 MiB per read. The end of the input and an error both become 0, which
                // ends the frame stream; an interrupted read is repeated.
                const ssize_t n = ::read(0, buffer, std::min<std::size_t>(capacity, 1048576));
                if (n < 0 && errno == EINTR) continue;
                return n > 0 ? static_cast<std::size_t>(n) : 0;
            }
        };
        t.write = [](const std::vector<std::uint8_t>& bytes) {
            std::size_t at = 0;
            while (at < bytes.size()) {
                // A pipe may take fewer bytes than offered, so the loop goes on from at until the
                // frame is out. After a false, part of a frame may already have been written.
                const ssize_t n = ::write(1, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1048576));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                at += static_cast<std::size_t>(n);
            }
            return true;
        };
        return t;
    };
    // The simulated machine has WinFsp when its registry names an install folder.
    p.loadFileSystem = [] {
        const auto dir = readSimulatedRegistryValue("HKLM\\Software\\WOW6432Node\\WinFsp", "InstallDir");
        return dir && dir->type == "REG_SZ" && dir->data.isString() && !std::get<Json::kString>(dir->data).empty();
    };
    p.makeFs = [](Backend& backend, MountOptions options) -> std::unique_ptr<MountedFs> {
        // Built on the first call and reused by later ones.
        static const WinFspApi api = simulatedWinFspApi();
        return std::make_unique<ShareFs>(api, backend, std::move(options));
    };
    // The helper runs as the session's user; the simulated token's SID follows from the name.
    p.currentUserSid = [] {
        std::string user;
        // A non-empty ZORVANE_SIMULATED_USER wins over the account of the effective user id. If
        // neither gives a name, the SID is an empty string.
        if (const char* named = std::getenv("ZORVANE_SIMULATED_USER"); named != nullptr && named[0] != '\0') {
            user = named;
        } else if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
            user = entry->pw_name;
        }
        return user.empty() ? std::u16string() : toWide(simulatedUserSid(user));
    };
    p.rootMapsToVolume = [](const std::u16string& root, const std::u16string& volumeName) {
        // Checked before the first characters of root and volumeName are used: an empty volume
        // name or a root that is no drive root gives false.
        if (!isDriveRoot(root) || volumeName.empty() || volumeName[0] != u'\\') return false;
        return simulatedDosDeviceTarget(root[0]) == volumeName;
    };
    return p;
}

FsHelperPlatform platformFsHelperPlatform() { return linuxFsHelperPlatform(); }

}  // namespace host::drive::fs
