#include <windows.h>

#include <cstdio>
#include <thread>

#include "foundation/platform/program_runner_testing.h"
#include "foundation/platform/build_dirs_testing.h"

namespace host {
namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

void drain(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

}  // namespace

std::filesystem::path builtProgram(const std::string& name) {
    return std::filesystem::path(ZORVANE_BIN_DIR) / (name + ".exe");
}

bool runningUnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::string& input, std::chrono::milliseconds timeout) {
    ProgramRun run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr,
           errRead = nullptr, errWrite = nullptr;
    if (!::CreatePipe(&inRead, &inWrite, &inherit, 0) || !::CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !::CreatePipe(&errRead, &errWrite, &inherit, 0))
        return run;
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    std::wstring commandLine = quote(program.wstring());
    for (const auto& a : arguments) commandLine += L" " + quote(widen(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    // Wine now and then refuses a start while other programs start and end around it; a
    // second try a moment later goes through.
    BOOL created = FALSE;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        if (attempt > 0) ::Sleep(250);
        created = ::CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
        if (!created) std::fprintf(stderr, "start of %ls failed (Windows %lu)\n", program.wstring().c_str(),
                                   static_cast<unsigned long>(::GetLastError()));
    }
    ::CloseHandle(inRead);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (!created) {
        ::CloseHandle(inWrite);
        ::CloseHandle(outRead);
        ::CloseHandle(errRead);
        return run;
    }
    run.started = true;
    std::thread outReader([&] { drain(outRead, run.out); });
    std::thread errReader([&] { drain(errRead, run.err); });
    std::thread writer([&] {
        DWORD written = 0;
        if (!input.empty()) ::WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
        ::CloseHandle(inWrite);
    });
    if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        run.timedOut = true;
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, 10000);
    }
    writer.join();
    outReader.join();
    errReader.join();
    DWORD code = 0;
    if (!run.timedOut && ::GetExitCodeProcess(process.hProcess, &code)) run.exitCode = static_cast<int>(code);
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return run;
}

std::u16string exportedRegistryKey(const std::string& key) {
    wchar_t system[MAX_PATH] = {};
    wchar_t temporary[MAX_PATH] = {};
    if (::GetSystemDirectoryW(system, MAX_PATH) == 0 || ::GetTempPathW(MAX_PATH, temporary) == 0) return {};
    const std::filesystem::path file =
        std::filesystem::path(temporary) / ("zorvane-export-" + std::to_string(::GetCurrentProcessId()) + ".reg");
    const ProgramRun run =
        runProgram(std::filesystem::path(system) / L"reg.exe", {"export", key, file.string(), "/y"});
    std::u16string text;
    if (run.exitCode == 0) {
        std::FILE* in = ::_wfopen(file.c_str(), L"rb");
        if (in != nullptr) {
            char16_t unit = 0;
            while (std::fread(&unit, sizeof unit, 1, in) == 1) text.push_back(unit);
            std::fclose(in);
        }
    }
    ::DeleteFileW(file.c_str());
    if (!text.empty() && text[0] == u'\uFEFF') text.erase(0, 1);
    return text;
}

}  // namespace host
