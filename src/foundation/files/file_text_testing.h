// A file's bytes for a test that checks what a program wrote.
#pragma once

#include <filesystem>
#include <string>

namespace host::testing {

// The whole file, read as bytes; empty when it is missing or cannot be read.
std::string fileText(const std::filesystem::path& path);

}  // namespace host::testing
