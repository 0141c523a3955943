// One JSON file of the simulated machine under $ROOT/machine, read whole and replaced
// atomically, with a lock file in $ROOT/run (flock) that keeps read-modify-write steps of
// several processes apart. The device tree and the registry use it.
#pragma once

#include <functional>
#include <string_view>

#include "foundation/json.h"

namespace host {

// The file's value, or an empty object when the file does not exist. Throws on unreadable or
// malformed text.
Json readMachineJson(std::string_view name);
// Replaces the file (a new file in machine/, then a rename).
void writeMachineJson(std::string_view name, const Json& value);
// Runs `change` on the value under the file's lock and writes the result back when it returns
// true.
void updateMachineJson(std::string_view name, const std::function<bool(Json&)>& change);

}  // namespace host
