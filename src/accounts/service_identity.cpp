#include "accounts/service_identity.h"

#include <stdexcept>
#include <vector>

#include "foundation/text/text.h"

namespace host {
namespace {

// "C:\a\.\b\..\c" style normalisation of a drive path: no "." or ".." elements, no empty
// elements, no "/" separators.
bool isLexicallyNormal(std::u16string_view path) {
    if (path.find(u'/') != std::u16string_view::npos) return false;
    std::size_t start = 3;  // after "C:\"
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view element = path.substr(start, end - start);
        if (element.empty() || element == u"." || element == u"..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::u16string serviceExecutableFromConfig(std::uint32_t serviceType, std::u16string_view account,
                                           std::u16string_view commandLine) {
    if (serviceType != kServiceWin32OwnProcess ||
        !(equalsIgnoringAsciiCase(account, u"LocalSystem") || equalsIgnoringAsciiCase(account, u"NT AUTHORITY\\SYSTEM"))) {
        throw std::runtime_error("Local broker service identity unavailable");
    }
    const auto unavailable = [] { throw std::runtime_error("Local broker service executable unavailable"); };
    constexpr std::u16string_view suffix = u"\" --service";
    if (commandLine.size() < 1 + suffix.size() || commandLine.front() != u'"' ||
        commandLine.substr(commandLine.size() - suffix.size()) != suffix) {
        unavailable();
    }
    std::u16string_view path = commandLine.substr(1, commandLine.size() - 1 - suffix.size());
    if (path.find_first_of(u"\"\r\n") != std::u16string_view::npos || path.size() <= 3) unavailable();
    const char16_t drive = foldAsciiCase(path[0]);
    if (!(drive >= u'a' && drive <= u'z') || path[1] != u':' || path[2] != u'\\') unavailable();
    if (!isLexicallyNormal(path)) unavailable();
    const std::size_t slash = path.rfind(u'\\');
    if (!equalsIgnoringAsciiCase(path.substr(slash + 1), u"ZorvaneHost.exe")) unavailable();
    return std::u16string(path);
}

}  // namespace host
