// The Windows build's stand-in for Windows PowerShell running Install.ps1 (Wine has no
// PowerShell): the replayer of tools/fake_install_script.py, started the same way and reading
// the same scenario files, so that the setup tests run the real Win32 runner and pipe.
//
//     fake_install_script.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File "<Install.ps1>"
//         [switches] -ProgressPipe <name>
//
// Directives, one a line: send <text> (\r, \n, \\ and \xNN escapes), flood <count>,
// write-until-closed <code>, no-connect, hang, exit <code>, request <text> (one reply line read),
// and "recovery:" before the -RecoverOnly run's own directives, as in the Python replayer. The
// payload directives that need the Linux machine (mkdir, place, require-ok, spawn-hang) are not
// here. Every start appends {"argv":[...],"pid":N} to %ZORVANE_FAKE_SCRIPT_LOG% when that is set.
// The pipe is \\.\pipe\<name>, connected within 5 seconds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[++i];
        if (next == 'r') {
            out.push_back('\r');
        } else if (next == 'n') {
            out.push_back('\n');
        } else if (next == 'x' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(next);
        }
    }
    return out;
}

bool writeAll(HANDLE pipe, const std::string& bytes) {
    DWORD wrote = 0;
    return ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) != 0 &&
           wrote == bytes.size();
}

HANDLE connectPipe(const std::wstring& name) {
    std::wstring path = L"\\\\.\\pipe\\";
    path.append(name);
    const ULONGLONG deadline = ::GetTickCount64() + 5000;
    for (;;) {
        const HANDLE pipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE || ::GetTickCount64() >= deadline) return pipe;
        if (::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeW(path.c_str(), 500);
        else ::Sleep(20);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> arguments(argv + 1, argv + argc);
    if (const char* log = std::getenv("ZORVANE_FAKE_SCRIPT_LOG")) {
        std::string line = "{\"argv\":[";
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (i > 0) line.push_back(',');
            line.append(jsonText(narrow(arguments[i])));
        }
        line.append("],\"pid\":").append(std::to_string(::GetCurrentProcessId())).append("}\n");
        std::ofstream(log, std::ios::app | std::ios::binary) << line;
    }
    std::wstring script, pipeName;
    bool recovery = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == L"-File" && i + 1 < arguments.size()) script = arguments[i + 1];
        if (arguments[i] == L"-ProgressPipe" && i + 1 < arguments.size()) pipeName = arguments[i + 1];
        if (arguments[i] == L"-RecoverOnly") recovery = true;
    }
    std::vector<std::string> lines;
    {
        std::ifstream in(std::filesystem::path(script), std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    std::vector<std::string> run;
    bool cut = false;
    for (const std::string& line : lines) {
        if (line == "recovery:") {
            cut = true;
            run.clear();
            if (!recovery) break;
            continue;
        }
        run.push_back(line);
    }
    if (recovery && !cut) run = {"exit 0"};

    HANDLE pipe = INVALID_HANDLE_VALUE;
    bool connect = true;
    for (const std::string& line : run) connect = connect && line != "no-connect";
    if (connect) {
        pipe = connectPipe(pipeName);
        if (pipe == INVALID_HANDLE_VALUE) return 2;
    }
    for (const std::string& line : run) {
        const std::size_t blank = line.find(' ');
        const std::string verb = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (verb == "send") {
            writeAll(pipe, unescape(rest) + "\n");
        } else if (verb == "flood") {
            writeAll(pipe, std::string(std::strtoul(rest.c_str(), nullptr, 10), 'x'));
        } else if (verb == "write-until-closed") {
            while (writeAll(pipe, "3|still writing\n")) {
            }
            return std::atoi(rest.c_str());
        } else if (verb == "request") {
            writeAll(pipe, rest + "\n");
            char c = 0;
            DWORD read = 0;
            while (::ReadFile(pipe, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
            }
        } else if (verb == "hang") {
            ::Sleep(INFINITE);
        } else if (verb == "exit") {
            if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
            return std::atoi(rest.c_str());
        }
    }
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    return 0;
}
