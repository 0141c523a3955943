// Process entry of ZorvaneHostSetup, the setup program.
#include <string>
#include <vector>

#include "foundation/text/text.h"
#include "setup/engine/setup_entry.h"
#include "setup/ui/setup_window.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i], argv[i] + std::char_traits<wchar_t>::length(argv[i]));
#else
int main(int argc, char** argv) {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) {
        // An argument that is not UTF-8 matches no switch.
        arguments.push_back(host::tryToWide(argv[i]).value_or(u"\uFFFD"));
    }
#endif
    host::setup::SetupEntryEnvironment environment = host::setup::platformSetupEntryEnvironment();
    environment.runWindow = host::setup::runSetupWindow;
    return host::setup::runSetupEntry(arguments, environment);
}
