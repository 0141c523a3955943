// The hand-off record in HKEY_CURRENT_USER: typed reads with RegGetValueW, binary values with
// their type and size checked, and RegDeleteTreeW for the removals.
#include <windows.h>

#include <cwchar>

#include "setup/engine/update_handoff.h"

namespace host::setup {
namespace {

std::wstring w(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

bool removedOrAbsent(LSTATUS status) {
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

bool setValue(std::u16string_view key, std::u16string_view name, DWORD type, const void* data, DWORD size) {
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, w(key).c_str(), 0, KEY_SET_VALUE, &opened) != ERROR_SUCCESS) return false;
    const LSTATUS status = ::RegSetValueExW(opened, w(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
    ::RegCloseKey(opened);
    return status == ERROR_SUCCESS;
}

}  // namespace

HandoffRegistry platformHandoffRegistry() {
    HandoffRegistry r;
    r.readDword = [](std::u16string_view key, std::u16string_view name) -> std::optional<std::uint32_t> {
        DWORD value = 0;
        DWORD size = sizeof(value);
        if (::RegGetValueW(HKEY_CURRENT_USER, w(key).c_str(), w(name).c_str(), RRF_RT_REG_DWORD, nullptr, &value,
                           &size) != ERROR_SUCCESS)
            return std::nullopt;
        return value;
    };
    r.readQword = [](std::u16string_view key, std::u16string_view name) -> std::optional<std::uint64_t> {
        ULONGLONG value = 0;
        DWORD size = sizeof(value);
        if (::RegGetValueW(HKEY_CURRENT_USER, w(key).c_str(), w(name).c_str(), RRF_RT_REG_QWORD, nullptr, &value,
                           &size) != ERROR_SUCCESS)
            return std::nullopt;
        return value;
    };
    r.readString = [](std::u16string_view key, std::u16string_view name,
                      std::size_t maxChars) -> std::optional<std::u16string> {
        std::wstring buffer(maxChars + 1, L'\0');
        DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        if (::RegGetValueW(HKEY_CURRENT_USER, w(key).c_str(), w(name).c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(),
                           &size) != ERROR_SUCCESS)
            return std::nullopt;
        buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
        return std::u16string(buffer.begin(), buffer.end());
    };
    r.readBinary = [](std::u16string_view key, std::u16string_view name) -> std::optional<std::vector<std::uint8_t>> {
        HKEY opened = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, w(key).c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
            return std::nullopt;
        std::vector<std::uint8_t> bytes(64);
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(bytes.size());
        const LSTATUS status = ::RegQueryValueExW(opened, w(name).c_str(), nullptr, &type, bytes.data(), &size);
        ::RegCloseKey(opened);
        if (status != ERROR_SUCCESS || type != REG_BINARY) return std::nullopt;
        bytes.resize(size);
        return bytes;
    };
    r.writeDword = [](std::u16string_view key, std::u16string_view name, std::uint32_t value) {
        const DWORD data = value;
        return setValue(key, name, REG_DWORD, &data, sizeof(data));
    };
    r.writeQword = [](std::u16string_view key, std::u16string_view name, std::uint64_t value) {
        const ULONGLONG data = value;
        return setValue(key, name, REG_QWORD, &data, sizeof(data));
    };
    r.writeString = [](std::u16string_view key, std::u16string_view name, std::u16string_view value) {
        const std::wstring data = w(value);
        return setValue(key, name, REG_SZ, data.c_str(), static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    };
    r.writeBinary = [](std::u16string_view key, std::u16string_view name, const std::vector<std::uint8_t>& value) {
        return setValue(key, name, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    };
    r.keyExists = [](std::u16string_view key) {
        HKEY opened = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, w(key).c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return false;
        ::RegCloseKey(opened);
        return true;
    };
    r.createKey = [](std::u16string_view key) {
        HKEY created = nullptr;
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, w(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &created, nullptr) != ERROR_SUCCESS)
            return false;
        ::RegCloseKey(created);
        return true;
    };
    r.deleteTree = [](std::u16string_view key) { return removedOrAbsent(::RegDeleteTreeW(HKEY_CURRENT_USER, w(key).c_str())); };
    r.keyIsEmpty = [](std::u16string_view key) -> std::optional<bool> {
        HKEY opened = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, w(key).c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
            return std::nullopt;
        DWORD subkeys = 0;
        DWORD values = 0;
        const LSTATUS status = ::RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                                  nullptr, nullptr, nullptr, nullptr);
        ::RegCloseKey(opened);
        if (status != ERROR_SUCCESS) return std::nullopt;
        return subkeys == 0 && values == 0;
    };
    r.deleteKey = [](std::u16string_view key) { return ::RegDeleteKeyW(HKEY_CURRENT_USER, w(key).c_str()) == ERROR_SUCCESS; };
    return r;
}

bool launchInstalledProgram(const InstalledProgram& program) {
    std::wstring line = L"\"" + program.program.native() + L"\"";
    if (!program.arguments.empty()) line += L" " + w(program.arguments);
    ::AllowSetForegroundWindow(ASFW_ANY);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          program.folder.c_str(), &startup, &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

bool isHandoffProcessRunning(std::uint32_t processId) {
    if (processId == 0 || processId == ::GetCurrentProcessId()) return false;
    const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return false;
    bool running = false;
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        std::wstring image(32768, L'\0');
        DWORD size = static_cast<DWORD>(image.size());
        if (::QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
            image.resize(size);
            const std::wstring name = image.substr(image.find_last_of(L'\\') + 1);
            running = ::CompareStringOrdinal(name.c_str(), -1, L"ZorvaneHostSettings.exe", -1, TRUE) == CSTR_EQUAL;
        }
    }
    ::CloseHandle(process);
    return running;
}

}  // namespace host::setup
