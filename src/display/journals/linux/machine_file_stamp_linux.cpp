// The stamp from statx without following a link at the end: the device stands in for the volume
// serial, the inode for the file id, the modification and status-change times (in 100 ns units
// like FILETIME) for the write and change times, and the mode bits for the attributes.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "display/journals/machine_file_stamp.h"
#include "foundation/text/text.h"

namespace host {
namespace {

std::int64_t hundredNanoseconds(const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}

}  // namespace

std::optional<MachineFileStamp> readMachineFileStamp(const std::u16string& path) {
    try {
        struct statx st {};
        const unsigned wanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
        if (::statx(AT_FDCWD, toUtf8(path).c_str(), AT_SYMLINK_NOFOLLOW, wanted, &st) != 0 ||
            (st.stx_mask & wanted) != wanted) {
            return std::nullopt;
        }
        MachineFileStamp stamp;
        stamp.volumeSerialNumber = static_cast<std::uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor;
        std::memcpy(stamp.fileId.data(), &st.stx_ino, sizeof st.stx_ino);
        stamp.lastWriteTime = hundredNanoseconds(st.stx_mtime);
        stamp.changeTime = hundredNanoseconds(st.stx_ctime);
        stamp.fileSize = static_cast<std::int64_t>(st.stx_size);
        stamp.fileAttributes = st.stx_mode;
        return stamp;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace host
