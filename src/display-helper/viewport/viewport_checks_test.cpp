#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <stdexcept>

#include "display-helper/viewport/viewport_checks.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

host::SecurityFacts administratorsOnly() {
    host::SecurityFacts facts;
    facts.ownerSid = "S-1-5-32-544";
    facts.daclPresent = true;
    return facts;
}

TEST(ViewportChecks, PackageFolderIsPinnedFolderByFolder) {
    struct Case {
        const char* path;
        std::set<std::u16string> unpinnable;  // folders that are links or cannot be opened
        bool writableByUsers;
        std::string failure;
        std::vector<std::u16string> pinned;
    };
    const Case cases[] = {
        {"C:\\Zorvane\\driver", {}, false, "", {u"C:\\Zorvane", u"C:\\Zorvane\\driver"}},
        {"C:/Zorvane//driver/", {}, false, "", {u"C:\\Zorvane", u"C:\\Zorvane\\driver"}},
        {"\\\\server\\share\\driver", {}, false, "", {u"\\\\server\\share", u"\\\\server\\share\\driver"}},
        {"Zorvane\\driver", {}, false, "viewport_package_path_invalid", {}},
        {"C:driver", {}, false, "viewport_package_path_invalid", {}},
        // Folders are taken in order: the one before a "." or ".." was opened (and is closed again).
        {"C:\\Zorvane\\..\\driver", {}, false, "viewport_package_path_invalid", {u"C:\\Zorvane"}},
        {"C:\\Zorvane\\.\\driver", {}, false, "viewport_package_path_invalid", {u"C:\\Zorvane"}},
        {"C:\\", {}, false, "viewport_package_path_invalid", {}},
        {"C:\\Zorvane\\driver", {u"C:\\Zorvane"}, false, "viewport_package_path_untrusted", {u"C:\\Zorvane"}},
        {"C:\\Zorvane\\driver", {u"C:\\Zorvane\\driver"}, false, "viewport_package_path_untrusted",
         {u"C:\\Zorvane", u"C:\\Zorvane\\driver"}},
        {"C:\\Zorvane\\driver", {}, true, "viewport_package_not_administrator_controlled",
         {u"C:\\Zorvane", u"C:\\Zorvane\\driver"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::u16string> opened;
        int open = 0;
        PackageSystem package;
        package.pinFolder = [&](std::u16string_view path) -> OpenHandle {
            opened.emplace_back(path);
            if (c.unpinnable.count(std::u16string(path))) return nullptr;
            ++open;
            return OpenHandle(new int(0), [&](void* p) {
                --open;
                delete static_cast<int*>(p);
            });
        };
        package.security = [&](std::u16string_view) {
            host::SecurityFacts facts = administratorsOnly();
            if (c.writableByUsers) {
                host::AccessEntry users;
                users.kind = host::AccessEntry::Kind::Allow;
                users.mask = 0x120116;  // FILE_GENERIC_WRITE
                users.sid = "S-1-5-32-545";
                facts.entries.push_back(users);
            }
            return std::optional<host::SecurityFacts>(facts);
        };
        std::vector<OpenHandle> pins;
        const std::string failure = failureOf([&] { pins = pinTrustedPackageDirectory(package, host::toWide(c.path)); });
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(opened, c.pinned);
        EXPECT_EQ(pins.size(), c.failure.empty() ? c.pinned.size() : 0u);
        pins.clear();
        // Every folder opened on the way is closed again when the pins go.
        EXPECT_EQ(open, 0);
    }
}

TEST(ViewportChecks, InstalledDriverMustBeAPlainNameInTheInfFolder) {
    struct Case {
        std::optional<InstalledInf> inf;
        std::string failure;
    };
    const Case cases[] = {
        {std::nullopt, "viewport_installed_driver_unavailable"},
        {InstalledInf{u"..\\x.inf", u"C:\\Windows\\INF"}, "viewport_installed_driver_untrusted"},
        {InstalledInf{u"sub/x.inf", u"C:\\Windows\\INF"}, "viewport_installed_driver_untrusted"},
        {InstalledInf{u"C:x.inf", u"C:\\Windows\\INF"}, "viewport_installed_driver_untrusted"},
        {InstalledInf{u"..", u"C:\\Windows\\INF"}, "viewport_installed_driver_untrusted"},
        {InstalledInf{u"", u"C:\\Windows\\INF"}, "viewport_installed_driver_untrusted"},
        {InstalledInf{u"oem3.inf", u"C:\\Windows\\INF"}, "viewport_installed_driver_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inf ? host::toUtf8(c.inf->infName) : "no driver");
        HelperSystem system;
        system.installedInf = [&](std::u16string_view) { return c.inf; };
        system.driverStoreFolder = [](std::u16string_view) { return std::optional<std::u16string>(u"C:\\store"); };
        PackageSystem package;
        std::vector<std::u16string> read;
        package.readFile = [&](std::u16string_view path, const std::function<void(std::span<const std::uint8_t>)>& block) {
            read.emplace_back(path);
            const std::uint8_t text[] = {'x'};
            block(text);
            return true;
        };
        PackagePins pins;
        EXPECT_EQ(failureOf([&] { verifyInstalledDriver(system, package, u"ROOT\\X\\0000", pins); }), c.failure);
        // Only a plain name is ever opened, and only inside the INF folder.
        if (c.failure == "viewport_installed_driver_mismatch") {
            EXPECT_EQ(read, (std::vector<std::u16string>{u"C:\\Windows\\INF\\oem3.inf"}));
        } else {
            EXPECT_TRUE(read.empty());
        }
    }
}

}  // namespace
}  // namespace display_helper
