// libFuzzer target for the file lists read from the clipboard: the CF_HDROP block (DROPFILES
// header and names, with DragQueryFileW's answers computed from the block as the Linux build
// does) and the "Shell IDList Array" (CIDA offsets and item-id lists). Build and run from the
// repository root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc $(pkg-config --cflags libpng) src/clipboard/model/fuzz/drop_files_fuzz.cpp src/clipboard/model/snapshot.cpp src/clipboard/model/clipboard_system.cpp src/clipboard/model/clipboard_open.cpp src/clipboard/model/source_files.cpp src/clipboard/model/source_staging.cpp src/clipboard/model/local_files.cpp src/clipboard/model/file_names.cpp src/clipboard/model/linux/file_names_linux.cpp src/clipboard/model/cf_html.cpp src/clipboard/model/html_sanitizer.cpp src/clipboard/model/images.cpp src/clipboard/model/linux/png_codec_linux.cpp src/clipboard/model/linux/local_files_linux.cpp src/clipboard/model/linux/simulated_clipboard.cpp src/clipboard/model/linux/simulated_windows.cpp src/foundation/text.cpp src/foundation/json.cpp src/foundation/hresult_check.cpp src/foundation/crypto.cpp src/foundation/clocks.cpp src/foundation/linux/clocks.cpp src/foundation/linux/crypto_access.cpp src/foundation/linux/linux_root.cpp src/foundation/ipv6_groups.cpp -lpng -lcrypto -o build/drop_files_fuzz && build/drop_files_fuzz -max_len=8192 -max_total_time=120 src/clipboard/model/fuzz/drop_files_corpus
// The first byte chooses the format; the rest is the block. Every refusal must be one of the
// list reasons; every path returned must be absolute and within 32767 units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "clipboard/model/local_files.h"
#include "clipboard/model/snapshot.h"

namespace {

zorvane::clipboard::ClipboardSystemAccess lists() {
  zorvane::clipboard::ClipboardSystemAccess a;
  a.dragQueryFile = zorvane::clipboard::dragQueryFileFromBlock;
  a.idListPath = [](std::span<const std::uint8_t> parent, std::span<const std::uint8_t> child) {
    return zorvane::clipboard::simulatedIdListPath(parent, child, u'\\');
  };
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const zorvane::clipboard::ClipboardSystemAccess access = lists();
  const std::span<const std::uint8_t> block(data + 1, size - 1);
  std::vector<std::u16string> paths;
  try {
    paths = data[0] % 2 == 0 ? zorvane::clipboard::parseDropFiles(access, block, zorvane::clipboard::isWindowsAbsolutePath)
                             : zorvane::clipboard::parseShellIdList(access, block, zorvane::clipboard::isWindowsAbsolutePath);
  } catch (const std::runtime_error& e) {
    const std::string_view what = e.what();
    if (what != "clipboard_file_list_invalid" && what != "clipboard_file_count_limit" &&
        what != "clipboard_file_path_invalid")
      std::abort();
    return 0;
  }
  for (const std::u16string& p : paths)
    if (p.empty() || p.size() > 32767 || !zorvane::clipboard::isWindowsAbsolutePath(p)) std::abort();
  return 0;
}
