// A private temporary folder that stands in for the simulated machine's root while a test
// runs: the constructor creates it and points ZORVANE_LINUX_ROOT at it (the Linux bindings and
// every process the test starts then use it), the destructor restores the variable and removes
// the folder with everything in it. On Windows only the folder is made: the Windows build never
// reads the variable. One at a time per process; not for concurrent use from several threads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host {

class ScopedLinuxRoot {
public:
    ScopedLinuxRoot();
    ~ScopedLinuxRoot();
    ScopedLinuxRoot(const ScopedLinuxRoot&) = delete;
    ScopedLinuxRoot& operator=(const ScopedLinuxRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Moves the root (still empty) into a subfolder so that its path has at least `length`
    // characters: deep enough for the sockets under run/ to pass what a socket address holds.
    // The variable follows; the destructor still removes the whole folder.
    void deepen(std::size_t length);

    // Writes a file below the root (for example "machine/sessions.json"), creating its folders.
    // Throws std::runtime_error when the file cannot be written.
    void writeFile(std::string_view relativePath, std::string_view content) const;

private:
    std::filesystem::path top_;
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

// Fixture form: each test gets a fresh root.
class LinuxRootTest : public ::testing::Test {
protected:
    ScopedLinuxRoot root;
};

// Sets (value present) or removes ZORVANE_LINUX_ROOT in this process and answers its previous
// value. Only the Linux build touches the variable; the Windows form answers no value.
std::optional<std::string> exchangeLinuxRootVariable(const std::optional<std::string>& value);

}  // namespace host
