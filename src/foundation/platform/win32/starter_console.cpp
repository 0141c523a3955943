#include "foundation/platform/starter_console.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "foundation/text/text.h"
#include "foundation/text/win32/wide_text.h"

namespace host {
namespace {

bool isStandardStream(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// The console of the process that started this one, for as long as the text takes; none when
// the starter has none.
bool writeToParentConsole(std::string_view text) {
    std::u16string wide;
    try {
        // A windowed program's starter (cmd) does not wait for it and has shown its prompt
        // already: the text begins on a line of its own.
        wide = u"\r\n" + toWide(text);
    } catch (...) {
        return false;
    }
    // Denied: this process has a console already (Wine gives a windowed program its starter's).
    const bool attached = ::AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    if (!attached && ::GetLastError() != ERROR_ACCESS_DENIED) return false;
    bool written = false;
    const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        written = ::WriteConsoleW(console, asWide(wide), static_cast<DWORD>(wide.size()), &done, nullptr) &&
                  done == wide.size();
        ::CloseHandle(console);
    }
    if (attached) ::FreeConsole();
    return written;
}

}  // namespace

bool writeForStarter(std::string_view text, StarterStream stream) {
    const bool error = stream == StarterStream::error;
    if (isStandardStream(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE)) {
        std::FILE* file = error ? stderr : stdout;
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        return std::fflush(file) == 0 && written;
    }
    return writeToParentConsole(text);
}

}  // namespace host
