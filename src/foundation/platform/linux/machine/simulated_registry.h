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
//   Any type may instead carry {"hex": "<hexadecimal digits>"} as its data: the value's exact
//   bytes, for values that no plain form spells (a REG_SZ without its terminator); a type
//   written "REG_TYPE_<n>" is the registry type number n.
// A missing file is an empty registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Removes the value; false when it was not there. Throws when the file cannot be written.
bool deleteSimulatedRegistryValue(std::string_view key, std::string_view name);
// Creates the key (without values) when it is not there. Throws when the file cannot be written.
void createSimulatedRegistryKey(std::string_view key);
// Removes the key and every key below it; false when none was there. Throws when the file
// cannot be written.
bool deleteSimulatedRegistryTree(std::string_view key);
// The names of the keys directly below `key`, each once (a deeper key names its way there).
std::vector<std::string> simulatedRegistrySubkeys(std::string_view key);
// The key exists and has neither values nor keys below it.
bool simulatedRegistryKeyIsEmpty(std::string_view key);

}  // namespace host
