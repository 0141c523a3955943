/*
 * Builds the files a simulated machine needs to look as if the virtual display driver were
 * installed: four package files copied into the root's driver folder, then trust, device, registry
 * and session JSON under machine/. The folder path ties them together, since the device's INF path
 * and both registry path values are quoted from it.
 */
#include "display/virtual/linux/owned_display_device_testing.h"

#include <fstream>
#include <iterator>
#include <string>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so the digest fits them; a file that cannot be
// opened reads as an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

fs::path installOwnedDisplayDevice(const ScopedLinuxRoot& root) {
    const fs::path folder = root.path() / "driver";
    fs::create_directories(folder);
    const fs::path shipped = fs::path(ZORVANE_SOURCE_DIR) / "tools" / "virtual_display_package";
    // copy_file throws when the target exists, so a root takes this install once.
    for (const char* name : {"QrvVDD.inf", "qrvvdd.cat", "QrvVDD.dll", "vdd_settings.xml"})
        fs::copy_file(shipped / name, folder / name);
    std::string trust = "{\"signers\":{";
    for (const char* signedFile : {"qrvvdd.cat", "QrvVDD.dll"}) {
        // The text ends in an opening brace only before the first entry, so commas fall between
        // entries.
        if (trust.back() != '{') trust += ",";
        trust += "\"" + sha256Hex(readAll(shipped / signedFile)) + "\":\"SignPath Foundation\"";
    }
    root.writeFile("machine/trust.json", trust + "}}\n");
    // The quoted forms bring their own quotation marks, so the raw JSON below has none around
    // them.
    const std::string driver = jsonQuote(folder.string());
    const std::string inf = jsonQuote((folder / "QrvVDD.inf").string());
    root.writeFile("machine/devices.json",
                   R"({"nodes":[{"instanceId":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000",)"
                   R"("class":"{4D36E968-E325-11CE-BFC1-08002BE10318}","hardwareIds":["Root\\QrvVDD"],)"
                   R"("present":true,"started":true,"driverInf":)" + inf +
                       R"(,"interfaces":[{"path":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"}]}]})");
    root.writeFile("machine/registry.json",
                   R"({"keys":{"HKLM\\SOFTWARE\\Zorvane\\Display":{)"
                   R"("DeviceInstance":{"type":"REG_SZ","data":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"},)"
                   R"("PackagePath":{"type":"REG_SZ","data":)" + driver + R"(}},)"
                   R"("HKLM\\SOFTWARE\\Hollowquill\\VirtualDisplayDriver":{)"
                   R"("VDDPATH":{"type":"REG_SZ","data":)" + driver + R"(}}}})");
    root.writeFile("machine/sessions.json",
                   R"({"sessions":[{"id":1,"state":"active","userName":"alice","console":true}]})");
    return folder;
}

}  // namespace host
