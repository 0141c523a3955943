#include "foundation/files/file_text_testing.h"

#include <fstream>
#include <iterator>

namespace host::testing {

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace host::testing
