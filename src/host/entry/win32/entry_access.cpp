// Windows side of the command-line entry: standard streams in binary mode (or the starter's
// console), the error message box and the usage, DPI awareness, COM and Media Foundation, and the
// elevated start of the settings program.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <mfapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <stdexcept>

#include "foundation/platform/process_facts.h"
#include "foundation/platform/starter_console.h"
#include "foundation/text/win32/wide_text.h"
#include "foundation/platform/windows_error.h"
#include "host/entry/entry.h"

namespace host {
namespace {

std::wstring utf8ToWideForDisplay(std::string_view text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    if (size <= 0) return L"?";
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// COM for the multithreaded apartment, then Media Foundation; undone in reverse order.
class MediaFoundationOwner {
public:
    MediaFoundationOwner() {
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(com)) throw std::runtime_error(hresultText("Initialize COM", com));
        comStarted_ = true;
        const HRESULT mf = ::MFStartup(MF_VERSION, MFSTARTUP_FULL);
        if (FAILED(mf)) {
            ::CoUninitialize();
            throw std::runtime_error(hresultText("Start Media Foundation", mf));
        }
    }
    ~MediaFoundationOwner() {
        ::MFShutdown();
        if (comStarted_) ::CoUninitialize();
    }
    MediaFoundationOwner(const MediaFoundationOwner&) = delete;
    MediaFoundationOwner& operator=(const MediaFoundationOwner&) = delete;

private:
    static std::string hresultText(const char* step, HRESULT hr) {
        char code[16];
        std::snprintf(code, sizeof code, "%lx", static_cast<unsigned long>(hr));
        return std::string(step) + " (0x" + code + ")";
    }
    bool comStarted_ = false;
};

}  // namespace

EntryAccess platformEntryAccess() {
    // Exact bytes on the standard streams: a line feed stays one byte.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    EntryAccess a;
    // A windowed ZorvaneHost started from a console has no standard streams: its text goes to
    // that console.
    a.writeOut = [](std::string_view text) { writeForStarter(text, StarterStream::output); };
    a.writeErr = [](std::string_view text) { writeForStarter(text, StarterStream::error); };
    a.readIn = [](std::size_t limit) {
        // Sized once up front so the bytes are never copied into a second buffer.
        std::string buffer(limit, '\0');
        std::size_t used = 0;
        while (used < limit) {
            const std::size_t got = std::fread(buffer.data() + used, 1, limit - used, stdin);
            if (got == 0) break;
            used += got;
        }
        buffer.resize(used);
        return buffer;
    };
    a.showError = [](std::string_view text) {
        const std::wstring message = utf8ToWideForDisplay(text);
        ::MessageBoxW(nullptr, message.c_str(), L"Zorvane Host", MB_ICONERROR);
    };
    a.showUsage = [](std::string_view text) {
        if (writeForStarter(text, StarterStream::output)) return;
        const std::wstring message = utf8ToWideForDisplay(text);
        ::MessageBoxW(nullptr, message.c_str(), L"Zorvane Host", MB_ICONINFORMATION);
    };
    a.usePerMonitorDpiAwareness = [] {
        ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    };
    a.openMediaFoundation = [] { return std::shared_ptr<void>(std::make_shared<MediaFoundationOwner>()); };
    a.executablePath = [] { return hostExecutablePath(); };
    a.fileExists = [](const std::u16string& path) {
        const DWORD attributes = ::GetFileAttributesW(asWide(path));
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    a.launchElevated = [](const ElevatedLaunch& launch) -> std::uint32_t {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"runas";
        info.lpFile = asWide(launch.program);
        info.lpParameters = asWide(launch.parameters);
        info.lpDirectory = asWide(launch.directory);
        info.nShow = SW_SHOWNORMAL;
        if (::ShellExecuteExW(&info)) return 0;
        return ::GetLastError();
    };
    return a;
}

int hostGuiEntry(int, const char16_t* const*) {
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!args) {
        const WindowsOperationError failure("Host command line", ::GetLastError());
        const std::wstring text = utf8ToWideForDisplay(failure.what());
        ::MessageBoxW(nullptr, text.c_str(), L"Zorvane Host", MB_ICONERROR);
        return 1;
    }
    std::vector<std::u16string> copies;
    std::vector<const char16_t*> pointers;
    bool copied = true;
    try {
        for (int i = 0; i < count; ++i) {
            copies.push_back(fromWide(args[i]));
        }
    } catch (const std::exception&) {
        copied = false;
    }
    ::LocalFree(args);
    if (!copied) return 1;
    for (const auto& c : copies) pointers.push_back(c.c_str());
    return dispatchHostCommandLine(count, pointers.data(), HostBuild::gui);
}

}  // namespace host
