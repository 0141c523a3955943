// An in-memory file system behind the clipboard's file table, for what a real one cannot show on
// every build: a file found again by its id after a rename, a locked file, a link. Paths follow
// the Windows rules ("C:\..." absolute, '\' separators).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "clipboard/model/files/local_files.h"

namespace host::clipboard::testing {

struct MemoryFile {
    std::vector<std::uint8_t> bytes;
    std::uint64_t id = 0;
    std::uint64_t mtime = 130000000000000000ULL;
    bool directory = false;
    bool link = false;
    bool locked = false;  // opens fail with a sharing violation
};

class MemoryFiles {
public:
    MemoryFiles();
    const LocalFileAccess& access() const { return access_; }

    void add(const std::u16string& path, std::string content);
    void addFolder(const std::u16string& path);
    void rename(const std::u16string& from, const std::u16string& to);
    // New content and a new write time; the id stays.
    void rewrite(const std::u16string& path, std::string content);
    MemoryFile& at(const std::u16string& path) { return files_.at(path); }

    bool openByIdWorks = true;
    int opens = 0;

private:
    std::map<std::u16string, MemoryFile> files_;
    std::uint64_t nextId_ = 100;
    LocalFileAccess access_;
};

}  // namespace host::clipboard::testing
