// Fakes for share file system tests: a WinFsp table whose file system objects are records the
// test reads back (and whose calls fail on demand), with the modelled directory buffers; and a
// reader of directory buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/fs/share/winfsp_api.h"

namespace host::drive::fs::testing {

class FakeWinFsp {
public:
    struct Volume {
        winfsp::VolumeParams params{};
        ShareFs* fs = nullptr;
        std::uint32_t threads = 0;
        std::u16string mountPoint;
        bool deleted = false;
    };
    FakeWinFsp();
    const WinFspApi& api() const { return api_; }
    std::vector<std::string> calls();
    Volume volume(std::size_t index);

    std::uint32_t createStatus = 0;
    std::uint32_t startStatus = 0;
    std::uint32_t mountStatus = 0;
    std::u16string letterGiven = u"P:";
    bool sddlConverts = true;

private:
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<std::unique_ptr<Volume>> volumes_;
    WinFspApi api_;
};

struct ListedEntry {
    std::u16string name;
    winfsp::FileInfo info{};
};
// The records of a directory buffer as read out; `ended` when the zero-size record closed it.
std::vector<ListedEntry> parseDirectoryBytes(const std::vector<std::uint8_t>& bytes, bool* ended = nullptr);

}  // namespace host::drive::fs::testing
