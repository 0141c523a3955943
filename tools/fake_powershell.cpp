// Stands in for Windows PowerShell under Wine, which has none, in the setup window's tests. It
// is put where the setup program looks for powershell.exe in a Wine prefix and understands the
// two ways the setup program starts it:
//   -Command "...NamedPipeClientStream('.', '<pipe>', ...);...$w.WriteLine('<line>');...exit <n>"
//       a self-test fixture: every WriteLine's text is written to the pipe in order, then the
//       process exits with <n> (0 when there is no exit);
//   -File <Install.ps1> [switches] -ProgressPipe <pipe>
//       a scenario file, one directive a line (UTF-8), replayed in order:
//         send <text>    write <text> and a line feed to the pipe
//         sleep <ms>     wait that many milliseconds
//         await <path>   wait until that file exists (a test's driver says when to go on);
//                        after five minutes the scenario fails with exit 1
//         exit <code>    close the pipe and exit with <code>
// Every start appends its command line (UTF-8, one line) to %ZORVANE_FAKE_POWERSHELL_LOG% when
// that is set. Deliberately independent of the product's code.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                           nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

void note(const std::string& text) {
    wchar_t log[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"ZORVANE_FAKE_POWERSHELL_LOG", log, MAX_PATH) > 0)
        std::ofstream(std::filesystem::path(log), std::ios::app | std::ios::binary) << text << "\n";
}

// Patient where PowerShell's Connect(5000) is not: a loaded machine starts Wine processes slowly.
HANDLE connectPipe(const std::wstring& name) {
    const std::wstring path = L"\\\\.\\pipe\\" + name;
    DWORD error = 0;
    for (int i = 0; i < 6000; ++i) {
        const HANDLE pipe = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        error = ::GetLastError();
        ::Sleep(10);
    }
    note("connect failed: " + std::to_string(error));
    return INVALID_HANDLE_VALUE;
}

bool writeLine(HANDLE pipe, const std::string& line, const char* end) {
    const std::string bytes = line + end;
    DWORD wrote = 0;
    return ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) && wrote == bytes.size();
}

int replayCommand(const std::wstring& command) {
    const std::wstring pipeMark = L"NamedPipeClientStream('.', '";
    const std::size_t at = command.find(pipeMark);
    if (at == std::wstring::npos) return 1;
    const std::size_t nameStart = at + pipeMark.size();
    const std::wstring name = command.substr(nameStart, command.find(L'\'', nameStart) - nameStart);
    const HANDLE pipe = connectPipe(name);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    const std::wstring writeMark = L"$w.WriteLine('";
    for (std::size_t from = command.find(writeMark); from != std::wstring::npos; from = command.find(writeMark, from)) {
        from += writeMark.size();
        const std::size_t end = command.find(L"');", from);
        if (end == std::wstring::npos) break;
        // StreamWriter.WriteLine ends lines with CR LF on Windows.
        if (!writeLine(pipe, utf8(command.substr(from, end - from)), "\r\n")) break;
        from = end;
    }
    ::CloseHandle(pipe);
    const std::size_t exitAt = command.rfind(L";exit ");
    return exitAt == std::wstring::npos ? 0 : _wtoi(command.c_str() + exitAt + 6);
}

int replayScenario(const std::wstring& script, const std::wstring& pipeName) {
    std::ifstream in(std::filesystem::path(script), std::ios::binary);
    if (!in) return 1;
    HANDLE pipe = connectPipe(pipeName);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "send") {
            if (pipe == INVALID_HANDLE_VALUE || !writeLine(pipe, rest, "\n")) return 1;
        } else if (verb == "sleep") {
            ::Sleep(static_cast<DWORD>(std::stoul(rest)));
        } else if (verb == "await") {
            std::wstring gate(rest.size(), L'\0');
            gate.resize(static_cast<std::size_t>(::MultiByteToWideChar(
                CP_UTF8, 0, rest.data(), static_cast<int>(rest.size()), gate.data(), static_cast<int>(gate.size()))));
            std::error_code error;
            int waited = 0;
            for (; !std::filesystem::exists(std::filesystem::path(gate), error) && waited < 300000; waited += 20)
                ::Sleep(20);
            if (waited >= 300000) {
                if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
                return 1;
            }
        } else if (verb == "exit") {
            if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
            return std::stoi(rest);
        }
    }
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    return 0;
}

}  // namespace

int wmain() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::wstring> args(argv, argv + count);
    ::LocalFree(argv);
    note(utf8(::GetCommandLineW()));
    std::wstring file, pipe;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == L"-Command") return replayCommand(args[i + 1]);
        if (args[i] == L"-File") file = args[i + 1];
        if (args[i] == L"-ProgressPipe") pipe = args[i + 1];
    }
    if (file.empty() || pipe.empty()) return 1;
    return replayScenario(file, pipe);
}
