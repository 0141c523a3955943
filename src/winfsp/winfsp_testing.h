// Fakes of the WinFsp machine for tests: a backend that answers what it is told and records
// every call, and a machine table over an in-memory package and a scripted msiexec.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "winfsp/winfsp_machine.h"

namespace zorvane::winfsp {

class FakeBackend : public Backend {
public:
    bool present = false;
    WinFspVersion version;
    bool packageMatches = true;
    std::deque<std::uint32_t> installerResults;  // one per run; 0 when used up
    std::string runtime;                          // checkRuntime's answer
    // Set after a successful run: what checkRuntime answers from then on.
    std::string runtimeAfterInstall;

    std::vector<std::string> calls;  // "installedVersion", "verify", "run", "checkRuntime", "record:<v>"

    void installedVersion(bool& outPresent, WinFspVersion& outVersion) override;
    bool verifyInstaller(const std::u16string& path) override;
    std::uint32_t runInstaller(const std::u16string& path) override;
    std::string checkRuntime() override;
    void recordInstall(const std::string& recorded) override;

private:
    bool installed_ = false;
};

// An in-memory machine: the package's bytes, a held count that a swap respects, a scripted
// msiexec, and a record of runs, pauses and deletions.
struct FakeMachine {
    std::string package;               // the bytes at `packagePath`
    std::u16string packagePath = u"C:\\Program Files\\Zorvane\\Host\\winfsp\\winfsp-2.1.25156.msi";
    bool packageIsDirectory = false;
    bool packageIsLink = false;
    bool signatureTrusted = true;
    std::vector<std::optional<std::string>> products;
    std::optional<std::u16string> installDir;
    PathKind dllKind = PathKind::Missing;
    std::optional<WinFspVersion> dllVersion;
    std::string dllCheck;
    std::deque<std::uint32_t> msiexecResults;  // std::nullopt-like: 0xFFFFFFFE means "did not start"
    std::optional<std::u16string> logFolder = u"C:\\ProgramData\\Zorvane\\Host\\private";

    int held = 0;          // open HeldFile copies
    int reads = 0;         // package blocks read
    int heldDuringRuns = 0;
    std::vector<std::u16string> commandLines;
    std::vector<std::uint32_t> pauses;
    std::vector<std::u16string> deleted;
    std::vector<std::u16string> records;
    std::string installedBytes;  // what the last msiexec run read from the package path

    // Replaces the package's bytes as a writer would: refused (false) while it is held open.
    bool swapPackage(const std::string& bytes);

    MachineAccess access();
};

// A fixture package and its pin (FIPS 180-2's "abc" example, digest taken from there).
inline constexpr char kFixturePackage[] = "abc";
inline PinnedPackage fixturePin() {
    return {3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
}

}  // namespace zorvane::winfsp
