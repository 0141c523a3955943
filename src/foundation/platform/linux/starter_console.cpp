#include "foundation/platform/starter_console.h"

#include <cstdio>

namespace host {

bool writeForStarter(std::string_view text, StarterStream stream) {
    std::FILE* file = stream == StarterStream::error ? stderr : stdout;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fflush(file) == 0 && written;
}

}  // namespace host
