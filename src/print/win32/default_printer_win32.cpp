// The user's default printer through winspool, the state file in the user's LocalAppData, and
// the helper mode's standard handles.
#include <windows.h>
#include <shlobj.h>
#include <winspool.h>

#include <vector>

#include "foundation/platform/hresult_check.h"
#include "foundation/text/win32/wide_text.h"
#include "print/print_default.h"

namespace host {
namespace {

thread_local std::uint32_t lastSetError = 0;

std::u16string currentDefaultPrinter() {
    DWORD size = 0;
    ::GetDefaultPrinterW(nullptr, &size);
    if (size == 0 || size > 4096) return {};
    std::vector<wchar_t> buffer(size);
    if (!::GetDefaultPrinterW(buffer.data(), &size)) return {};
    return fromWide(std::wstring_view(buffer.data()));
}

}  // namespace

std::filesystem::path printDefaultStatePath() {
    PWSTR folder = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
    if (FAILED(hr)) {
        ::CoTaskMemFree(folder);
        throwIfFailed(hr, "Windows data directory");
    }
    std::filesystem::path path(folder);
    ::CoTaskMemFree(folder);
    return path / L"Zorvane" / L"Host" / L"print-default.state";
}

DefaultPrinterAccess windowsDefaultPrinterAccess() {
    DefaultPrinterAccess a;
    a.lastError = [] { return lastSetError; };
    a.defaultPrinter = currentDefaultPrinter;
    a.setDefaultPrinter = [](const std::u16string& name) {
        const bool ok = ::SetDefaultPrinterW(asWide(name)) != FALSE;
        lastSetError = ok ? 0 : ::GetLastError();
        return ok;
    };
    a.printerExists = [](const std::u16string& name) {
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
        HANDLE printer = nullptr;
        std::u16string copy = name;
        if (!::OpenPrinterW(reinterpret_cast<LPWSTR>(copy.data()), &printer, &defaults)) return false;
        ::ClosePrinter(printer);
        return true;
    };
    a.loadState = loadPrintDefaultState;
    a.saveState = savePrintDefaultState;
    return a;
}

DefaultPrinterAccess nativeDefaultPrinterAccess() { return windowsDefaultPrinterAccess(); }

int printDefaultMode() {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    PrintDefaultStreams streams;
    streams.valid = in != nullptr && in != INVALID_HANDLE_VALUE && out != nullptr && out != INVALID_HANDLE_VALUE;
    streams.readSome = [in](char* buffer, std::size_t size) -> std::int64_t {
        DWORD read = 0;
        if (!::ReadFile(in, buffer, static_cast<DWORD>(size), &read, nullptr)) return -1;
        return read;
    };
    streams.writeAll = [out](const std::string& text) {
        DWORD written = 0;
        return ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
               written == text.size();
    };
    return printDefaultMode(streams, nativeDefaultPrinterAccess());
}

}  // namespace host
