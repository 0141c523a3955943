// The two file calls recovery needs beyond the journal access: a folder made in place (it
// inherits the private folder's protection) and the deletion of a file that still holds what the
// caller last read, so an archive step never removes a text it did not copy first.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace host {

struct RecoveryFileSystem {
    // CreateDirectoryW without security attributes; true when made or already there (the caller
    // checks what is there).
    std::function<bool(const std::u16string& path)> createDirectory;
    // Removes path only when it is a plain file holding exactly expected; false on anything else,
    // and then the file is left as it was.
    std::function<bool(const std::u16string& path, std::string_view expected)> deleteIfUnchanged;
};

RecoveryFileSystem windowsRecoveryFileSystem();
RecoveryFileSystem linuxRecoveryFileSystem();
RecoveryFileSystem platformRecoveryFileSystem();

}  // namespace host
