// Machine identity of the Linux build. The simulated machine may name itself in
// $ROOT/machine/computer-name (one line) and carry its raw SMBIOS table, in the layout Windows
// returns for 'RSMB' (8-byte header, then the structures), in $ROOT/machine/smbios.bin.
// Without them: the first label of the host name in upper case (at most 15 characters, as a
// NetBIOS name) and the firmware's DMI table when it is readable; without any table the table
// read throws, naming the simulated file and the root.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "broker/enrollment/enrollment.h"
#include "foundation/platform/linux/linux_root.h"

namespace host {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(limit + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.bad()) return std::nullopt;
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (data.size() > limit) return std::nullopt;
    return data;
}

// The raw table: the simulated one, or the firmware's DMI table with the version from its
// entry point.
std::optional<std::string> rawTable() {
    if (auto simulated = readFile(linuxMachineFile("smbios.bin"), kSmbiosTableMaxBytes)) return simulated;
    auto entry = readFile("/sys/firmware/dmi/tables/smbios_entry_point", 64);
    auto dmi = readFile("/sys/firmware/dmi/tables/DMI", kSmbiosTableMaxBytes - 8);
    if (!entry || !dmi || entry->size() < 8) return std::nullopt;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    if (entry->compare(0, 5, "_SM3_") == 0) {
        major = static_cast<std::uint8_t>((*entry)[7]);
        minor = static_cast<std::uint8_t>((*entry)[8]);
    } else if (entry->compare(0, 4, "_SM_") == 0) {
        major = static_cast<std::uint8_t>((*entry)[6]);
        minor = static_cast<std::uint8_t>((*entry)[7]);
    } else {
        return std::nullopt;
    }
    std::string table(8, '\0');
    table[1] = static_cast<char>(major);
    table[2] = static_cast<char>(minor);
    std::uint32_t length = static_cast<std::uint32_t>(dmi->size());
    for (int i = 0; i < 4; ++i) table[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return table + *dmi;
}

}  // namespace

MachineIdentityAccess linuxMachineIdentityAccess() {
    MachineIdentityAccess access;
    access.computerName = [](std::u16string& name) -> std::uint32_t {
        std::string text;
        if (auto simulated = readFile(linuxMachineFile("computer-name"), 256)) {
            text = *simulated;
            text.erase(std::find_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
                       text.end());
        } else {
            char buffer[256] = {};
            if (::gethostname(buffer, sizeof buffer - 1) != 0) return 31;  // ERROR_GEN_FAILURE
            text = buffer;
            text = text.substr(0, text.find('.'));
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (text.size() > 15) text.resize(15);
        }
        if (text.size() > 15) return 111;  // ERROR_BUFFER_OVERFLOW, as GetComputerNameW into 16 units
        for (char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) return 1113;  // ERROR_NO_UNICODE_TRANSLATION
        }
        name.assign(text.begin(), text.end());
        return 0;
    };
    access.rawSmbiosTable = [](void* buffer, std::uint32_t size) -> std::uint32_t {
        auto table = rawTable();
        if (!table) {
            // Where the table was looked for, rather than the bare "Cannot read SMBIOS UUID".
            const std::filesystem::path simulated = linuxMachineFile("smbios.bin");
            std::error_code ignored;
            const int error = std::filesystem::exists(simulated, ignored) ? 0 : ENOENT;
            throw std::runtime_error(linuxPathError(
                "Cannot read SMBIOS UUID (no firmware table in /sys/firmware/dmi/tables)", simulated, error));
        }
        auto needed = static_cast<std::uint32_t>(table->size());
        if (buffer == nullptr || size < needed) return needed;
        std::memcpy(buffer, table->data(), needed);
        return needed;
    };
    return access;
}

MachineIdentityAccess platformMachineIdentityAccess() { return linuxMachineIdentityAccess(); }

}  // namespace host
