// The console display of a QEMU virtual machine (the emulated standard VGA adapter) as the
// stream profile and the console hand-off name it: the adapter's device identity, the console
// path, their canonical forms and equality. Every identity stored or compared is canonical, so
// a stored binding and one found later compare as texts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "display/topology/ccd/ccd_records.h"
#include "foundation/platform/display_config.h"

namespace host {

struct NativeGuid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const NativeGuid&, const NativeGuid&) = default;
};

// {4d36e968-e325-11ce-bfc1-08002be10318}, the display adapter setup class.
inline constexpr NativeGuid kDisplayClassGuid{0x4d36e968u, 0xe325u, 0x11ceu, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

struct NativeConsoleAdapterIdentity {
    DisplayConfigLuid adapterLuid{};
    std::u16string interfacePath;
    std::u16string instanceId;
    std::u16string enumerator;
    std::vector<std::u16string> hardwareIds;
    NativeGuid classGuid{};
    bool present = false;
    bool started = false;

    // PCI enumerator, an instance id under a QEMU standard VGA hardware id, and only such ids.
    bool isQemuStandardVga() const;
};

// The console path alone.
struct DisplayV2Console {
    DisplayConfigLuid sourceAdapter{};
    DisplayConfigLuid targetAdapter{};
    std::uint32_t source = 0;
    std::uint32_t target = 0;
};

struct NativeConsoleBinding {
    std::string machineUuid;
    std::string model;
    NativeConsoleAdapterIdentity adapter;
    DisplayConfigLuid sourceAdapter{};
    DisplayConfigLuid targetAdapter{};
    std::uint32_t source = 0;
    std::uint32_t target = 0;
};

// The text upper-cased when it has 1 to max units, all from 33 to 126; otherwise nothing.
std::optional<std::u16string> normalizeDevicePath(std::u16string_view text, std::size_t max);
// "PCI\VEN_1234&DEV_1111" alone or followed by "&SUBSYS_" 8, "&REV_" 2 or "&CC_" 4 or 6 upper-case
// hexadecimal digits, each name at most once.
bool isQemuStandardVgaHardwareId(std::u16string_view text);
std::optional<NativeConsoleAdapterIdentity> canonicalAdapterIdentity(const NativeConsoleAdapterIdentity& identity);
// Normalised machine UUID, model "std", a canonical QEMU standard VGA adapter whose LUID is the
// path's source and target adapter, and real source and target ids.
std::optional<NativeConsoleBinding> canonicalStreamConsoleIdentity(const NativeConsoleBinding& binding);
// Both canonical and equal in every identity and path field.
bool sameStreamConsoleIdentity(const NativeConsoleBinding& a, const NativeConsoleBinding& b);

// The broker's word on which machine the console belongs to and which display model it has.
struct NativeConsoleModelProof {
    std::string machineUuid;
    std::string model;
};

struct VerifiedConsoleOutput {
    std::string machineUuid;
    std::string model;
    NativeConsoleAdapterIdentity adapter;
    std::uint32_t target = 0;
    bool outputActive = false;
};

struct ConsoleIdentityResolution {
    std::optional<NativeConsoleBinding> binding;  // only with "console_identity_verified"
    std::string reason;
};

struct ConsoleBindingVerification {
    std::optional<VerifiedConsoleOutput> output;  // only with "console_output_active"/"_inactive"
    std::string reason;
};

// An adapter's device identity by its LUID; nothing when it cannot be read.
using NativeConsoleAdapterResolver = std::function<std::optional<NativeConsoleAdapterIdentity>(DisplayConfigLuid)>;

// The canonical device identity of the display adapter with that LUID, looked up through the
// adapter name request and the device tree; nothing when any step fails. Never throws.
std::optional<NativeConsoleAdapterIdentity> queryNativeConsoleAdapterIdentity(DisplayConfigLuid adapter);

// The one active console path of a QEMU standard VGA adapter that no owned target shares, or the
// reason there is none. Never throws.
ConsoleIdentityResolution resolveConsoleIdentity(const NativeConsoleModelProof& proof, std::string_view smbiosUuid,
                                                 bool remote, std::span<const DisplayConfigPath> paths,
                                                 std::span<const NativeDisplayTarget> targets,
                                                 const NativeConsoleAdapterResolver& resolver);

// The console target again in a snapshot of all paths, and whether an active path drives it now;
// expected: the adapter and target it must still be at. Never throws.
struct ExpectedConsoleOutput {
    DisplayConfigLuid adapter{};
    std::uint32_t target = 0;
};
ConsoleBindingVerification verifyConsoleBinding(const NativeConsoleModelProof& proof, std::string_view smbiosUuid,
                                                bool remote, std::span<const DisplayConfigPath> paths,
                                                std::span<const NativeDisplayTarget> targets,
                                                const NativeConsoleAdapterResolver& resolver,
                                                const std::optional<ExpectedConsoleOutput>& expected);

}  // namespace host
