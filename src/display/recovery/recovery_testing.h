// Fixtures of the recovery tests: a private folder in the temporary directory that trusts
// itself, and valid retirement and expired-console records to mutate.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <cstring>
#include <string>

#include "display/journals/journal_file_access.h"
#include "display/journals/journal_testing.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/retirement/retirement_record.h"

namespace host::testing {

// Accepts every path, so the journal accesses can work in a temporary folder whatever the system's
// own predicate would say about it.
inline const JournalTrust kTrustAll = [](const std::u16string&) { return true; };

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by the
// next. Derived fixtures that override SetUp must call this one first, or folder stays empty and
// put() writes relative to the working directory.
class PrivateFolderTest : public ::testing::Test {
public:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers keep test processes running side by side out of each other's folders.
        root = std::filesystem::temp_directory_path() / ("zorvane-recovery-" + std::to_string(rd()) + std::to_string(rd()));
        folder = root / "private";
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        // The error code overload keeps a failed removal, such as a file still open on Windows,
        // from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::u16string privateFolder() const { return folder.u16string(); }
    // Creates missing parent folders, so a nested relative path works, and replaces an existing
    // file. Binary mode keeps the bytes exact, which matters for digests and comparisons.
    void put(const std::filesystem::path& relative, const std::string& text) const {
        std::filesystem::create_directories((folder / relative).parent_path());
        std::ofstream(folder / relative, std::ios::binary) << text;
    }
    // A missing file gives nullopt and an empty file an empty string, so tests can tell deletion
    // from truncation.
    std::optional<std::string> contents(const std::filesystem::path& relative) const {
        if (!std::filesystem::exists(folder / relative)) return std::nullopt;
        std::ifstream in(folder / relative, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::filesystem::path root;
    std::filesystem::path folder;
};

// Each 64-character field repeats a different digit, so two swapped fields show up in a
// comparison. A test that mutates one field should keep its length and hex form unless it wants a
// refusal.
inline NativeStreamRetirementRecord retiredRecord() {
    NativeStreamRetirementRecord r;
    r.stream = "stream-1";
    r.profileOperation = std::string(64, 'b');
    r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    r.session = 2;
    r.operation = std::string(64, 'd');
    r.phase = "retired";
    r.geometry = std::string(64, 'e');
    r.previousSha256 = std::string(64, 'f');
    r.service = {700, 0x01d0000000000001ULL};
    r.worker = {701, 0x01d0000000000002ULL};
    r.fresh.session = 3;
    r.fresh.logon = std::string(64, 'c');
    r.fresh.tick = 9000;
    r.console = qemuConsoleBinding();
    r.replacement = 0x6000000000000002ULL;
    r.generation = 4;
    r.pins = {std::string(64, '0'), std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), "", ""};
    return r;
}

// The digests differ from one another here as well, and the executor's two processes differ in
// both numbers.
inline NativeStreamExpiredConsoleRecord expiredRecord() {
    NativeStreamExpiredConsoleRecord r;
    r.operation = std::string(64, '9');
    r.profileSha256 = std::string(64, '0');
    r.launchSha256 = std::string(64, '1');
    r.contextSha256 = std::string(64, '4');
    r.planSha256 = std::string(64, '5');
    r.beforeSha256 = std::string(64, '6');
    r.restoredSha256 = std::string(64, '7');
    r.ledgerSha256 = std::string(64, '8');
    r.executor = {{800, 0x01d0000000000003ULL}, {801, 0x01d0000000000004ULL}};
    return r;
}

// The owner record of that launch: its lease and its two displays.
inline NativeDisplayOwnerRecord ownerRecord(std::uint64_t lease) {
    NativeDisplayOwnerRecord owner;
    // Copies the eight letters without the literal's ending null, so byte 8 is not touched by this
    // step.
    std::memcpy(owner.bytes.data(), "ZORVANE1", 8);
    owner.setOwnerLease(lease);
    owner.bytes[16] = 0x11;
    owner.bytes[17] = 0x11;
    owner.bytes[24] = 0x22;
    owner.bytes[25] = 0x22;
    owner.bytes[40] = 5;
    return owner;
}

// Returns journal text rather than a record, ready to be written with put().
inline std::string stableRuntime() {
    NativeDisplayRuntimeRecord runtime;
    runtime.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    runtime.phase = "stable";
    runtime.generation = 3;
    runtime.outputs = {{"0", 1920, 1080}, {"1", 1280, 720}};
    return nativeDisplayRuntimeJson(runtime);
}

}  // namespace host::testing
