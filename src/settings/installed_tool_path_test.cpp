#include "settings/installed_tool_path.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace host {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const fs::path kProgramFiles = L"C:\\Program Files";
const std::string kSuffix = ".exe";
#else
const fs::path kProgramFiles = "/machine/ProgramFiles";
const std::string kSuffix = "";
#endif

const fs::path kVersion = kProgramFiles / "Zorvane" / "Host" / "1.0.0";
const fs::path kBin = kVersion / "bin";

const std::string kManifest = R"({"product":"ZorvaneHost","version":"1.0.0","service":"ZorvaneHost"})";

// An installed host: every path trusted, the manifest readable, running from the bin folder.
struct FakeInstall {
    std::u16string running = (kBin / ("ZorvaneHost" + kSuffix)).u16string();
    std::set<fs::path> untrusted;
    std::map<fs::path, std::string> files{{kVersion / "zorvane-host.json", kManifest}};
    std::vector<std::size_t> readLimits;

    InstalledToolAccess access() {
        InstalledToolAccess a;
        a.executablePath = [this] { return running; };
        a.programFilesDirectory = [] { return kProgramFiles; };
        a.isTrusted = [this](const fs::path& path) { return untrusted.count(path) == 0; };
        a.readFile = [this](const fs::path& path, std::size_t limit) -> std::optional<std::string> {
            readLimits.push_back(limit);
            auto it = files.find(path);
            if (it == files.end()) return std::nullopt;
            return it->second.substr(0, limit);
        };
        return a;
    }
};

bool refused(FakeInstall& install) {
    try {
        installedHostToolPath(install.access());
        return false;
    } catch (const autologon::Failure& failure) {
        EXPECT_STREQ(failure.what(), "installed_host_required");
        return true;
    }
}

TEST(InstalledHostToolPath, FindsTheToolBesideTheInstalledHost) {
    FakeInstall install;
    EXPECT_EQ(installedHostToolPath(install.access()), kBin / ("ZorvaneHostTool" + kSuffix));
    // One byte over the manifest's bound is read, so that a longer file is seen as too long.
    EXPECT_EQ(install.readLimits, std::vector<std::size_t>{8193});
}

TEST(InstalledHostToolPath, TheRunningProgramMustBeTheInstalledHost) {
    struct Case {
        const char* name;
        fs::path running;
        bool accepted;
    };
    const Case cases[] = {
        {"installed", kBin / ("ZorvaneHost" + kSuffix), true},
        {"other case", kProgramFiles / "ZORVANE" / "host" / "1.0.0" / "BIN" / ("zorvanehost" + kSuffix), true},
        {"through dot-dot", kBin / ".." / "bin" / "." / ("ZorvaneHost" + kSuffix), true},
        {"another version", kProgramFiles / "Zorvane" / "Host" / "1.0.1" / "bin" / ("ZorvaneHost" + kSuffix), false},
        {"a copy elsewhere", kProgramFiles / "Elsewhere" / ("ZorvaneHost" + kSuffix), false},
        {"the tool itself", kBin / ("ZorvaneHostTool" + kSuffix), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstall install;
        install.running = c.running.u16string();
        EXPECT_EQ(refused(install), !c.accepted);
    }
}

TEST(InstalledHostToolPath, EveryPathOfTheChainMustBeTrusted) {
    const fs::path chain[] = {
        kProgramFiles / "Zorvane",
        kProgramFiles / "Zorvane" / "Host",
        kVersion,
        kBin,
        kVersion / "zorvane-host.json",
        kBin / ("ZorvaneHost" + kSuffix),
        kBin / ("ZorvaneHostTool" + kSuffix),
    };
    for (const fs::path& path : chain) {
        SCOPED_TRACE(path.string());
        FakeInstall install;
        install.untrusted.insert(path);
        EXPECT_TRUE(refused(install));
    }
}

TEST(InstalledHostToolPath, TheManifestMustNameThisProduct) {
    struct Case {
        const char* name;
        std::optional<std::string> manifest;
        bool accepted;
    };
    const std::string padded = R"({"product":"ZorvaneHost","version":"1.0.0","service":"ZorvaneHost","pad":")";
    const std::string full = padded + std::string(8192 - padded.size() - 2, 'x') + "\"}";
    const Case cases[] = {
        {"byte-order mark and extra members",
         "\xEF\xBB\xBF" R"({"installedAt":"x","product":"ZorvaneHost","version":"1.0.0","service":"ZorvaneHost"})", true},
        {"exactly 8192 bytes", full, true},
        {"8193 bytes", full + " ", false},
        {"empty", "", false},
        {"unreadable", std::nullopt, false},
        {"version with a blank", R"({"product":"ZorvaneHost","version":"1.0.0 ","service":"ZorvaneHost"})", false},
        {"version 1.0", R"({"product":"ZorvaneHost","version":"1.0","service":"ZorvaneHost"})", false},
        {"version as a number", R"({"product":"ZorvaneHost","version":1,"service":"ZorvaneHost"})", false},
        {"other product", R"({"product":"zorvanehost","version":"1.0.0","service":"ZorvaneHost"})", false},
        {"no service", R"({"product":"ZorvaneHost","version":"1.0.0"})", false},
        {"an array", R"([{"product":"ZorvaneHost","version":"1.0.0","service":"ZorvaneHost"}])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstall install;
        if (c.manifest) {
            install.files[kVersion / "zorvane-host.json"] = *c.manifest;
        } else {
            install.files.clear();
        }
        EXPECT_EQ(refused(install), !c.accepted);
    }
}

TEST(InstalledHostToolPath, AManifestThatIsNotJsonRaisesTheParsersError) {
    FakeInstall install;
    install.files[kVersion / "zorvane-host.json"] = "{\"product\":";
    try {
        installedHostToolPath(install.access());
        ADD_FAILURE() << "no error";
    } catch (const autologon::Failure&) {
        ADD_FAILURE() << "refused as not installed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Missing control JSON");
    }
}

TEST(InstalledHostToolPath, AFailingPathLookupIsARefusal) {
    FakeInstall install;
    InstalledToolAccess access = install.access();
    access.executablePath = []() -> std::u16string { throw std::runtime_error("Host executable path"); };
    EXPECT_THROW(installedHostToolPath(access), autologon::Failure);
}

}  // namespace
}  // namespace host
