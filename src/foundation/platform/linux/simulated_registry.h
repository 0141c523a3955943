// The simulated machine's registry: the keys and values the host reads and writes, kept in
// $ROOT/machine/registry.json so that every process of one simulated machine sees them.
//
// Shape (one JSON object; unknown members ignored):
//   {"keys": {
//      "HKLM\\SOFTWARE\\Zorvane\\Host\\Usb": {"Instance": {"type": "REG_SZ", "data": "ROOT\\USB\\0000"}},
//      "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
//          "CurrentMajorVersionNumber": {"type": "REG_DWORD", "data": 10},
//          "CurrentBuildNumber": {"type": "REG_SZ", "data": "19045"}},
//      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions": {
//          "ProductType": {"type": "REG_SZ", "data": "WinNT"}}
//   }}
// - Key paths begin with the hive ("HKLM", "HKCU", "HKU") and are compared without regard to
//   ASCII case, as Windows compares them; a key exists when it is listed, even without values.
// - "type": "REG_SZ" (data a string), "REG_DWORD" (a whole number 0..4294967295),
//   "REG_MULTI_SZ" (an array of strings) or "REG_BINARY" (a string of hexadecimal digits).
// A missing file is an empty registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/json.h"

namespace host {

struct SimulatedRegistryValue {
    std::string type;
    Json data;
};

std::optional<SimulatedRegistryValue> readSimulatedRegistryValue(std::string_view key, std::string_view name);
bool simulatedRegistryKeyExists(std::string_view key);
// Creates the key when needed and sets the value. Throws when the file cannot be written.
void writeSimulatedRegistryValue(std::string_view key, std::string_view name, std::string_view type, Json data);

}  // namespace host
