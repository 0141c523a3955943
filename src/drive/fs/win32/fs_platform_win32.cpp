/*
 * Fills the helper's platform table with its Windows implementations: standard handles as the
 * transport, WinFsp's DLL as the file system, the user's SID, and the check of a drive letter
 * against a volume. The entry points are resolved into one process-wide array, from which the API
 * object used by the mounts is later built. Loading therefore has to come before the first mount.
 * Failures are reported as false, an empty text or a zero count, not as exceptions of this code's
 * own.
 */
#include <windows.h>
#include <sddl.h>

#include <array>
#include <memory>

#include "drive/fs/fs_platform.h"
#include "drive/fs/share/share_fs.h"
#include "drive/fs/share/winfsp_api.h"
#include "drive/fs/winfsp_types.h"

namespace host::drive::fs {

namespace {

// The pointer is into the caller's string and is good only while that string lives unchanged. The
// cast relies on wchar_t being 16 bits wide, as it is on Windows.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// "InstallDir" of WinFsp's own key plus "bin\winfsp-x64.dll"; empty when WinFsp is not installed.
std::u16string winFspDllPath() {
    DWORD bytes = 0;
    const wchar_t* key = L"Software\\WOW6432Node\\WinFsp";
    // The first call has no buffer and just asks for the size in bytes; the second reads the value
    // into a string of that size.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"InstallDir", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
        bytes < sizeof(wchar_t))
        return {};
    std::u16string dir(bytes / sizeof(char16_t), u'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"InstallDir", RRF_RT_REG_SZ, nullptr, dir.data(), &bytes) != ERROR_SUCCESS)
        return {};
    // The size counted the terminator. Without this cut a NUL would stay inside the path and hide
    // the part appended below.
    dir.resize(std::char_traits<char16_t>::length(dir.c_str()));
    if (dir.empty()) return {};
    if (dir.back() != u'\\') dir += u'\\';
    return dir + u"bin\\winfsp-x64.dll";
}

// The process-wide entry points, resolved once.
std::array<FARPROC, std::size(winfsp::kEntryPointNames)> gEntryPoints{};

// True when the required entry points were found. The module is not freed here, so the addresses
// kept in the array stay valid.
bool loadWinFspApi() {
    const std::u16string path = winFspDllPath();
    // The flag makes Windows look for the DLL's own dependencies beside it, which needs a full
    // path as built above.
    HMODULE module = path.empty() ? nullptr : LoadLibraryExW(wide(path), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // Every slot is written even without a module, so no address of an earlier call remains.
    for (std::size_t i = 0; i < gEntryPoints.size(); ++i)
        gEntryPoints[i] = module != nullptr ? GetProcAddress(module, winfsp::kEntryPointNames[i]) : nullptr;
    // The required names come first in the table; a later one may be null and the load still
    // succeeds.
    for (std::size_t i = 0; i < winfsp::kRequiredEntryPoints; ++i)
        if (gEntryPoints[i] == nullptr) return false;
    return true;
}

std::u16string currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::u16string result;
    DWORD size = 0;
    // This call is expected to fail for lack of a buffer; it is made for the size it stores.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
        auto buffer = std::make_unique<unsigned char[]>(size);
        if (GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
            wchar_t* text = nullptr;
            if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
                result.assign(reinterpret_cast<const char16_t*>(text));
                LocalFree(text);
            }
        }
    }
    CloseHandle(token);
    return result;
}

// True when the drive letter's current device target is exactly the given volume name; the
// comparison is case-sensitive.
bool rootMapsToVolume(const std::u16string& root, const std::u16string& volumeName) {
    if (!isDriveRoot(root) || volumeName.empty() || volumeName[0] != u'\\') return false;
    // QueryDosDeviceW takes the device without the backslash: "F:\" is asked as "F:".
    const std::u16string device = root.substr(0, 2);
    std::u16string target(4096, u'\0');
    if (QueryDosDeviceW(wide(device), reinterpret_cast<wchar_t*>(target.data()), 4096) == 0) return false;
    // The answer can hold several NUL-terminated targets, the current one first; c_str() stops
    // after that one.
    return std::u16string(target.c_str()) == volumeName;
}

}  // namespace

FsHelperPlatform windowsFsHelperPlatform() {
    FsHelperPlatform p;
    p.haveStdio = [] {
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        // Both values must be ruled out: null means the process has no such handle,
        // INVALID_HANDLE_VALUE that the call failed.
        return in != nullptr && in != INVALID_HANDLE_VALUE && out != nullptr && out != INVALID_HANDLE_VALUE;
    };
    p.stdio = [] {
        Helper::Transport t;
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        t.read = [in](std::uint8_t* buffer, std::size_t capacity) -> std::size_t {
            DWORD got = 0;
            const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(capacity, 1048576));
            // Zero stands for the end of the input and for a failed read alike.
            return ReadFile(in, buffer, ask, &got, nullptr) ? got : 0;
        };
        t.write = [out](const std::vector<std::uint8_t>& bytes) {
            std::size_t at = 0;
            // Writes until all is out, at most 1 MiB at a time: 2,621,440 bytes go as 1,048,576
            // twice and then 524,288.
            while (at < bytes.size()) {
                DWORD wrote = 0;
                const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1048576));
                // A write of zero bytes counts as a failure, since the loop would otherwise never
                // end.
                if (!WriteFile(out, bytes.data() + at, ask, &wrote, nullptr) || wrote == 0) return false;
                at += wrote;
            }
            return true;
        };
        return t;
    };
    p.loadFileSystem = loadWinFspApi;
    // Built on first use, after the entry points were loaded; it lives as long as the process.
    p.makeFs = [](Backend& backend, MountOptions options) -> std::unique_ptr<MountedFs> {
        static const WinFspApi api = windowsWinFspApi(reinterpret_cast<void* const*>(gEntryPoints.data()));
        return std::make_unique<ShareFs>(api, backend, std::move(options));
    };
    p.currentUserSid = currentUserSid;
    p.rootMapsToVolume = rootMapsToVolume;
    return p;
}

FsHelperPlatform platformFsHelperPlatform() { return windowsFsHelperPlatform(); }

}  // namespace host::drive::fs
