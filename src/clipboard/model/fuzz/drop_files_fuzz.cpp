// libFuzzer target for the file lists read from the clipboard: the CF_HDROP block (DROPFILES
// header and names, with DragQueryFileW's answers computed from the block as the Linux build
// does) and the "Shell IDList Array" (CIDA offsets and item-id lists).
// The first byte chooses the format; the rest is the block. Every refusal must be one of the
// list reasons; every path returned must be absolute and within 32767 units.
// Fuzz sources: snapshot.cpp clipboard_system.cpp local_files.cpp file_names.cpp
// Fuzz sources: file_names_linux.cpp text.cpp
// Fuzz options: -max_len=8192
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "clipboard/model/files/local_files.h"
#include "clipboard/model/system/snapshot.h"

namespace {

host::clipboard::ClipboardSystemAccess lists() {
  host::clipboard::ClipboardSystemAccess a;
  a.dragQueryFile = host::clipboard::dragQueryFileFromBlock;
  a.idListPath = [](std::span<const std::uint8_t> parent, std::span<const std::uint8_t> child) {
    return host::clipboard::simulatedIdListPath(parent, child, u'\\');
  };
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const host::clipboard::ClipboardSystemAccess access = lists();
  const std::span<const std::uint8_t> block(data + 1, size - 1);
  std::vector<std::u16string> paths;
  try {
    paths = data[0] % 2 == 0 ? host::clipboard::parseDropFiles(access, block, host::clipboard::isWindowsAbsolutePath)
                             : host::clipboard::parseShellIdList(access, block, host::clipboard::isWindowsAbsolutePath);
  } catch (const std::runtime_error& e) {
    const std::string_view what = e.what();
    if (what != "clipboard_file_list_invalid" && what != "clipboard_file_count_limit" &&
        what != "clipboard_file_path_invalid")
      std::abort();
    return 0;
  }
  for (const std::u16string& p : paths)
    if (p.empty() || p.size() > 32767 || !host::clipboard::isWindowsAbsolutePath(p)) std::abort();
  return 0;
}
