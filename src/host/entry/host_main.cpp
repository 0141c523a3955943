// Process entry of ZorvaneHost (GUI subsystem) and ZorvaneHostTool (console, built with
// ZORVANE_HOST_TOOL): the same sources, told apart only by how they dispatch.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/entry/entry.h"

#ifdef ZORVANE_HOST_TOOL
constexpr host::HostBuild kBuild = host::HostBuild::console;
#else
constexpr host::HostBuild kBuild = host::HostBuild::gui;
#endif

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> copies;
    try {
        for (int i = 0; i < argc; ++i) {
            const std::wstring_view arg(argv[i]);
            copies.emplace_back(arg.begin(), arg.end());
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    std::vector<const char16_t*> pointers;
    for (const auto& copy : copies) pointers.push_back(copy.c_str());
    if (kBuild == host::HostBuild::gui) return host::hostGuiEntry(argc, pointers.data());
    return host::dispatchHostCommandLine(argc, pointers.data(), kBuild);
}
#else
#include "foundation/text/text.h"

int main(int argc, char** argv) {
    std::vector<std::u16string> copies;
    try {
        for (int i = 0; i < argc; ++i) copies.push_back(host::toWide(argv[i]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    std::vector<const char16_t*> pointers;
    for (const auto& copy : copies) pointers.push_back(copy.c_str());
    if (kBuild == host::HostBuild::gui) return host::hostGuiEntry(argc, pointers.data());
    return host::dispatchHostCommandLine(argc, pointers.data(), kBuild);
}
#endif
