#include "foundation/files/file_text_testing.h"

#include <algorithm>
#include <fstream>

namespace host::testing {

std::string fileText(const std::filesystem::path& path) {
    // One read of the whole file: through a stream iterator, a few mebibytes took seconds in
    // the sanitizer build.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return text;
}

}  // namespace host::testing
