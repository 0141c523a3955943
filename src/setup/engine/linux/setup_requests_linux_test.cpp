// Shortcut and device requests through the whole channel on the simulated machine: shortcut
// files in the recording store, device nodes in machine/devices.json, the node record in
// machine/registry.json.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"
#include "setup/engine/native_display_package.h"
#include "setup/engine/setup_channel.h"
#include "setup/engine/shortcuts.h"
#include "setup/engine/winfsp_requests.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The digest from sha256sum, not from the code under test.
std::string sha256sumOf(const fs::path& path) {
    std::string out;
    if (FILE* pipe = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r")) {
        char text[65] = {};
        if (std::fread(text, 1, 64, pipe) == 64) out = text;
        ::pclose(pipe);
    }
    return out;
}

class SetupRequestChannelTest : public LinuxRootTest {
protected:
    SetupRequestChannelTest() {
        paths.payloadSource = root.path() / "setup" / "bin";
        paths.programFiles = root.path() / "ProgramFiles";
        paths.publicDesktop = root.path() / "desktop";
        paths.commonStartup = root.path() / "startup";
        owner = paths.programFiles / "Zorvane" / "Host";
        bin = owner / "1.0.0" / "bin";
        writeBytes(bin / "ZorvaneHost.exe", "host");
        writeBytes(bin / "ZorvaneHostSettings.exe", "settings");
        fs::create_directories(paths.publicDesktop);
        fs::create_directories(paths.commonStartup);
        for (fs::path folder = bin; folder != root.path().parent_path(); folder = folder.parent_path())
            ::chmod(folder.c_str(), 0755);
    }

    std::unique_ptr<RequestChannel> channel(DriverPackagePins pins = {}) {
        const PayloadFileAccess files = platformPayloadFileAccess();
        const CryptoAccess& crypto = sharedCryptoAccess();
        return std::make_unique<RequestChannel>(
            PayloadEngine(paths, files, crypto), std::make_unique<ShortcutWriter>(paths, platformShortcutAccess(), files, crypto),
            std::make_unique<DeviceRequestHandler>(paths, "1.0.0", &pnp::machineBackend(), files, std::move(pins)),
            std::make_unique<WinFspRequestHandler>(paths, "1.0.0", nullptr, files.isCanonicalDrivePath));
    }

    std::string ask(SetupChannel& target, const std::string& line) { return target.handleLine(line).value_or("progress"); }

    SetupPaths paths;
    fs::path owner;
    fs::path bin;
};

TEST_F(SetupRequestChannelTest, TrayShortcutIsReplacedKeepingItsHotkeyWithoutRunAs) {
    const fs::path link = paths.commonStartup / "Zorvane Host Tray.lnk";
    writeBytes(link, "{\"target\":\"" + (owner / "0.9.0" / "bin" / "ZorvaneHost.exe").string() +
                         "\",\"hotkey\":1601,\"flags\":" + std::to_string(0x2000 | 0x1) + "}");
    const std::unique_ptr<RequestChannel> target = channel();
    EXPECT_EQ(ask(*target, "-6|shortcut-v1|host-tray|1.0.0"), "payload-v1|ok\n");
    const Json written = parseControlJson(readBytes(link));
    EXPECT_EQ(jsonString(&jsonMember(&written, "target")), (bin / "ZorvaneHost.exe").string());
    EXPECT_EQ(jsonString(&jsonMember(&written, "arguments")), "--tray");
    EXPECT_EQ(jsonString(&jsonMember(&written, "workingDirectory")), bin.string());
    EXPECT_EQ(jsonString(&jsonMember(&written, "icon")), (bin / "ZorvaneHostSettings.exe").string());
    EXPECT_EQ(jsonMemberUint32(written, "hotkey"), 1601u);
    EXPECT_EQ(jsonMemberUint32(written, "flags"), 1u);
    EXPECT_NE(readBytes(root.path() / "machine" / "shell-notifications.jsonl").find("\"event\":\"update\""),
              std::string::npos);

    EXPECT_EQ(ask(*target, "-6|shortcut-v1|host-settings|1.0.0"), "payload-v1|ok\n");
    const Json settings = parseControlJson(readBytes(paths.publicDesktop / "Zorvane Host \xec\x84\xa4\xec\xa0\x95.lnk"));
    EXPECT_EQ(jsonString(&jsonMember(&settings, "arguments")), "--host-settings");
    EXPECT_EQ(jsonString(&jsonMember(&settings, "description")), "Zorvane host service settings");
    EXPECT_NE(readBytes(root.path() / "machine" / "shell-notifications.jsonl").find("\"event\":\"create\""),
              std::string::npos);
    for (const auto& entry : fs::directory_iterator(paths.commonStartup))
        EXPECT_EQ(entry.path().filename(), "Zorvane Host Tray.lnk");
}

TEST_F(SetupRequestChannelTest, ShortcutRefusals) {
    const fs::path link = paths.commonStartup / "Zorvane Host Tray.lnk";
    const std::string foreign = "{\"target\":\"" + (root.path() / "elsewhere" / "tool.exe").string() + "\"}";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;
        std::string code;
    };
    const Case cases[] = {
        {"foreign link", [&] { writeBytes(link, foreign); }, "-6|shortcut-v1|host-tray|1.0.0", "shortcut_foreign"},
        {"directory at the link", [&] { fs::create_directories(link); }, "-6|shortcut-v1|host-tray|1.0.0",
         "shortcut_unsafe"},
        {"link to a link", [&] { fs::create_symlink(bin / "ZorvaneHost.exe", link); }, "-6|shortcut-v1|host-tray|1.0.0",
         "shortcut_unsafe"},
        {"target missing", [&] { fs::remove(bin / "ZorvaneHost.exe"); }, "-6|shortcut-v1|host-tray|1.0.0",
         "shortcut_target_missing"},
        {"version first", [&] { fs::remove(bin / "ZorvaneHost.exe"); }, "-6|shortcut-v1|host-tray|1.0.1",
         "payload_version_invalid"},
        {"icon missing", [&] { fs::remove(bin / "ZorvaneHostSettings.exe"); }, "-6|shortcut-v1|host-tray|1.0.0",
         "shortcut_target_missing"},
        {"unknown kind", nullptr, "-6|shortcut-v1||1.0.0", "payload_request_invalid"},
        {"startup folder missing", [&] { fs::remove_all(paths.commonStartup); }, "-6|shortcut-v1|host-tray|1.0.0",
         "shortcut_folder_missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange();
        const std::string before = fs::is_regular_file(link) ? readBytes(link) : std::string();
        const std::unique_ptr<RequestChannel> target = channel();
        EXPECT_EQ(ask(*target, c.line), payloadErrorReply(c.code));
        if (!before.empty()) {
            EXPECT_EQ(readBytes(link), before);
        }
        std::error_code ignored;
        fs::remove_all(link, ignored);
        fs::create_directories(paths.commonStartup);
        writeBytes(bin / "ZorvaneHost.exe", "host");
        writeBytes(bin / "ZorvaneHostSettings.exe", "settings");
    }
}

class NativeDisplayRequestTest : public SetupRequestChannelTest {
protected:
    NativeDisplayRequestTest() {
        package = bin / "native-display-driver";
        writeBytes(package / "LarkspurVirtualDisplayDriver.inf", "[Version]\r\nClass = Display\r\n");
        writeBytes(package / "LarkspurVirtualDisplayDriver.cat", "catalog");
        writeBytes(package / "LarkspurVirtualDisplayDriver.dll", std::string(70000, 'd'));
        writeBytes(package / "LarkspurVirtualDisplayDriver.cer", "certificate");
        ::chmod(package.c_str(), 0755);
        for (std::size_t i = 0; i < kDriverPackageFiles.size(); ++i)
            pins[i] = sha256sumOf(package / fs::path(std::u16string(kDriverPackageFiles[i])));
        const std::string display = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
        root.writeFile("machine/devices.json",
                       "{\"nodes\":["
                       "{\"instanceId\":\"ROOT\\\\DISPLAY\\\\0000\",\"class\":\"" + display +
                           "\",\"hardwareIds\":[\"Root\\\\OtherDisplay\"],\"status\":10},"
                           "{\"instanceId\":\"ROOT\\\\DISPLAY\\\\0007\",\"class\":\"" + display +
                           "\",\"hardwareIds\":[\"Root\\\\LarkspurVirtualDisplay\"],\"present\":false},"
                           "{\"instanceId\":\"ROOT\\\\DISPLAY\\\\0008\",\"class\":\"" + display +
                           "\",\"hardwareIds\":[\"Root\\\\LarkspurVirtualDisplay\",\"Root\\\\Second\"]}"
                           "]}");
    }

    std::string infRequest() const { return "-6|pnp-install-v1|" + (package / "LarkspurVirtualDisplayDriver.inf").string(); }

    fs::path package;
    DriverPackagePins pins;
};

TEST_F(NativeDisplayRequestTest, InspectionOwnershipAndStatus) {
    const std::unique_ptr<RequestChannel> target = channel(pins);
    EXPECT_EQ(ask(*target, "-6|pnp-inspect-v1|ROOT\\DISPLAY\\0007"), "payload-v1|ok|present|0|4294967295\n");
    EXPECT_EQ(ask(*target, "-6|pnp-inspect-v1|ROOT\\DISPLAY\\0000"), "payload-v1|ok|foreign|0|4294967295\n");
    EXPECT_EQ(ask(*target, "-6|pnp-inspect-v1|ROOT\\DISPLAY\\0008"), "payload-v1|ok|foreign|0|4294967295\n");
    EXPECT_EQ(ask(*target, "-6|pnp-inspect-v1|ROOT\\DISPLAY\\0009"), "payload-v1|ok|absent|0|4294967295\n");
    EXPECT_EQ(ask(*target, "-6|pnp-status-v1|ROOT\\DISPLAY\\0009"), "payload-v1|ok|0|4294967295\n");
    EXPECT_EQ(ask(*target, "-6|pnp-status-v1|ROOT\\DISPLAY\\00"), "payload-v1|ok|0|4294967295\n");
    EXPECT_EQ(ask(*target, "-6|pnp-status-v1|ROOT\\DISPLAY\\0000"), "payload-v1|ok|10|0\n");
    const std::string before = readBytes(root.path() / "machine" / "devices.json");
    EXPECT_EQ(ask(*target, "-6|pnp-label-v1|ROOT\\DISPLAY\\0000"), "payload-v1|error|pnp_device_unowned\n");
    EXPECT_EQ(ask(*target, "-6|pnp-remove-v1|ROOT\\DISPLAY\\0000"), "payload-v1|ok|0\n");
    EXPECT_EQ(readBytes(root.path() / "machine" / "devices.json"), before);
}

TEST_F(NativeDisplayRequestTest, InstallOnceFromTheVerifiedPackage) {
    const std::unique_ptr<RequestChannel> target = channel(pins);
    std::string request = infRequest();
    for (char& c : request) c = c == 'L' ? 'l' : c;
    const std::string reply = ask(*target, request);
    ASSERT_EQ(reply, "payload-v1|ok|0|ROOT\\DISPLAY\\0001\n");
    EXPECT_EQ(ask(*target, infRequest()), "payload-v1|error|pnp_install_already_attempted\n");
    EXPECT_EQ(ask(*target, "-6|pnp-inspect-v1|root\\display\\0001"), "payload-v1|ok|present|25174026|0\n");
    EXPECT_EQ(ask(*target, "-6|pnp-label-v1|ROOT\\DISPLAY\\0001"), "payload-v1|ok\n");
    EXPECT_EQ(ask(*target, "-6|pnp-remove-v1|ROOT\\DISPLAY\\0001"), "payload-v1|ok|1\n");
    EXPECT_EQ(ask(*target, "-6|pnp-inspect-v1|ROOT\\DISPLAY\\0001"), "payload-v1|ok|absent|0|4294967295\n");
    const std::optional<SimulatedRegistryValue> record =
        readSimulatedRegistryValue("HKLM\\SOFTWARE\\Zorvane\\Host\\NativeDisplayNodes", "ROOT\\DISPLAY\\0001");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, "REG_DWORD");

    // An identical copy under another path is not the installed package.
    fs::copy(package, root.path() / "copy");
    EXPECT_EQ(ask(*channel(pins), "-6|pnp-install-v1|" + (root.path() / "copy" / "LarkspurVirtualDisplayDriver.inf").string()),
              "payload-v1|error|pnp_inf_invalid\n");
}

TEST_F(NativeDisplayRequestTest, ChangedPackageInstallsNothing) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string code;
    };
    const fs::path dll = package / "LarkspurVirtualDisplayDriver.dll";
    const Case cases[] = {
        {"one byte longer", [&] { writeBytes(dll, std::string(70001, 'd')); }, "pnp_package_mismatch"},
        {"replaced by a link",
         [&] {
             writeBytes(root.path() / "real.dll", std::string(70000, 'd'));
             fs::remove(dll);
             fs::create_symlink(root.path() / "real.dll", dll);
         },
         "pnp_package_mismatch"},
        {"missing", [&] { fs::remove(dll); }, "pnp_package_mismatch"},
        {"folder users may write", [&] { ::chmod(package.c_str(), 0777); }, "payload_destination_unprotected"},
    };
    const std::string before = readBytes(root.path() / "machine" / "devices.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(ask(*channel(pins), infRequest()), payloadErrorReply(c.code));
        EXPECT_EQ(readBytes(root.path() / "machine" / "devices.json"), before);
        std::error_code ignored;
        fs::remove(dll, ignored);
        writeBytes(dll, std::string(70000, 'd'));
        ::chmod(package.c_str(), 0755);
    }
    EXPECT_EQ(ask(*channel(pins), infRequest()), "payload-v1|ok|0|ROOT\\DISPLAY\\0001\n");
}

// A certificate made by openssl, its thumbprint as openssl prints it.
struct FixtureCertificate {
    fs::path pem;
    CertificateThumbprint thumbprint{};
};

FixtureCertificate makeCertificate(const fs::path& folder, const std::string& name) {
    FixtureCertificate out;
    out.pem = folder / (name + ".pem");
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout '" +
                             (folder / (name + ".key")).string() + "' -out '" + out.pem.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(make.c_str()), 0);
    if (FILE* pipe = ::popen(("openssl x509 -noout -fingerprint -sha1 -in '" + out.pem.string() + "'").c_str(), "r")) {
        char text[128] = {};
        const std::size_t got = std::fread(text, 1, sizeof text - 1, pipe);
        ::pclose(pipe);
        std::string digits;
        for (const char c : std::string_view(text, got).substr(std::string_view(text, got).find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
        for (std::size_t i = 0; i < 20 && digits.size() == 40; ++i)
            out.thumbprint[i] = static_cast<std::uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

TEST_F(SetupRequestChannelTest, DriverCertificateMustBeInBothMachineStores) {
    const fs::path stores = root.path() / "machine" / "certificate-stores";
    const FixtureCertificate driver = makeCertificate(root.path(), "driver");
    const FixtureCertificate other = makeCertificate(root.path(), "other");
    const auto place = [&](const std::string& store, const fs::path& pem, bool der) {
        fs::create_directories(stores / store);
        const std::string command = "openssl x509 -in '" + pem.string() + "' -outform " + (der ? "DER" : "PEM") +
                                    " -out '" + (stores / store / pem.filename()).string() + ".cer'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    };
    const CertificateStores machine = platformCertificateStores();
    EXPECT_FALSE(isDriverCertificateTrusted(machine, driver.thumbprint));
    place("Root", driver.pem, true);
    EXPECT_FALSE(isDriverCertificateTrusted(machine, driver.thumbprint));
    place("TrustedPublisher", other.pem, false);
    EXPECT_FALSE(isDriverCertificateTrusted(machine, driver.thumbprint));
    place("TrustedPublisher", driver.pem, false);
    EXPECT_TRUE(isDriverCertificateTrusted(machine, driver.thumbprint));
    EXPECT_FALSE(isDriverCertificateTrusted(machine, other.thumbprint));
    EXPECT_FALSE(isDriverCertificateTrusted(machine, std::nullopt));
}

}  // namespace
}  // namespace host::setup
