// Reading and replacing the simulated machine's files under $ROOT/machine/: each simulation
// keeps one small file there, read whole and replaced atomically, so that every process of one
// simulated machine sees either the old or the new text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

// The text of $ROOT/machine/<name>, at most maxBytes + 1 bytes (so that a parser bounded at
// maxBytes refuses an oversized file rather than reading a cut one). Throws
// std::runtime_error(failureText) when the file is missing or unreadable.
std::string readMachineFile(std::string_view name, std::size_t maxBytes, const char* failureText);

// Replaces $ROOT/machine/<name> with text: a new file beside it (unique per process and call),
// then a rename, creating machine/ when needed. Throws std::runtime_error(failureText).
void writeMachineFile(std::string_view name, std::string_view text, const char* failureText);

}  // namespace host
