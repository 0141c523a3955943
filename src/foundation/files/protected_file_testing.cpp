#include "foundation/files/protected_file_testing.h"

namespace host {

ProtectedFileAccess recordedProtectedFiles(ProtectedFileAccess inner, std::shared_ptr<std::vector<std::string>> calls) {
    ProtectedFileAccess files = inner;
    files.write = [inner, calls](const NativeFile& file, std::string_view bytes) {
        calls->push_back("write");
        return inner.write(file, bytes);
    };
    files.flush = [inner, calls](const NativeFile& file) {
        calls->push_back("flush");
        return inner.flush(file);
    };
    files.renameOpenFile = [inner, calls](const NativeFile& file, const NativeFile& directory,
                                          const std::filesystem::path& from, const std::filesystem::path& to) {
        calls->push_back("rename");
        return inner.renameOpenFile(file, directory, from, to);
    };
    files.moveReplace = [inner, calls](const std::filesystem::path& from, const std::filesystem::path& to) {
        calls->push_back("move");
        return inner.moveReplace(from, to);
    };
    return files;
}

}  // namespace host
