#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

#include "display-helper/viewport/viewport_transaction.h"

namespace display_helper {
namespace {

// Files by name in memory; each changing call can be refused.
struct FakeFiles {
    std::map<std::u16string, std::string> files;
    bool refuseReplace = false;
    bool refuseMove = false;
    bool vanishOnReplace = false;
    bool presenceUnknown = false;

    PackageSystem system() {
        PackageSystem s;
        s.writePrivateFile = [this](std::u16string_view path, std::string_view bytes, bool) {
            if (files.count(std::u16string(path))) throw std::runtime_error("viewport_private_file_create_failed");
            files[std::u16string(path)] = std::string(bytes);
        };
        s.presence = [this](std::u16string_view path) {
            if (presenceUnknown) return PackageSystem::Presence::unknown;
            return files.count(std::u16string(path)) ? PackageSystem::Presence::present : PackageSystem::Presence::missing;
        };
        s.moveFile = [this](std::u16string_view from, std::u16string_view to) {
            if (refuseMove || files.count(std::u16string(to)) || !files.count(std::u16string(from))) return false;
            files[std::u16string(to)] = files[std::u16string(from)];
            files.erase(std::u16string(from));
            return true;
        };
        s.replaceFile = [this](std::u16string_view target, std::u16string_view replacement) {
            if (vanishOnReplace) files.erase(std::u16string(target));
            if (refuseReplace || !files.count(std::u16string(target))) return false;
            files[std::u16string(target)] = files[std::u16string(replacement)];
            files.erase(std::u16string(replacement));
            return true;
        };
        s.deleteFile = [this](std::u16string_view path) { return files.erase(std::u16string(path)) == 1; };
        s.processId = [] { return 4242u; };
        return s;
    }
};

TEST(ViewportTransaction, SettingsAreReplacedThroughATemporaryFile) {
    constexpr char16_t kTarget[] = u"C:\\pkg\\vdd_settings.xml";
    struct Case {
        const char* name;
        bool targetExists;
        std::function<void(FakeFiles&)> fault;
        std::string failure;
        std::string targetAfter;  // empty: no target
        bool temporaryLeft;
    };
    const Case cases[] = {
        {"replaced", true, [](FakeFiles&) {}, "", "new", false},
        {"moved into place", false, [](FakeFiles&) {}, "", "new", false},
        {"the target cannot be told apart from missing", false, [](FakeFiles& f) { f.presenceUnknown = true; },
         "viewport_settings_replace_failed", "", false},
        {"the move is refused", false, [](FakeFiles& f) { f.refuseMove = true; }, "viewport_settings_replace_failed", "",
         false},
        {"the replace is refused", true, [](FakeFiles& f) { f.refuseReplace = true; },
         "viewport_settings_replace_failed", "old", false},
        {"the target vanished and the move followed", true, [](FakeFiles& f) { f.vanishOnReplace = true; },
         "viewport_settings_replace_failed", "new", false},
        {"the target vanished and the move is refused", true,
         [](FakeFiles& f) {
             f.vanishOnReplace = true;
             f.refuseMove = true;
         },
         "viewport_settings_recovery_required", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFiles files;
        if (c.targetExists) files.files[kTarget] = "old";
        c.fault(files);
        std::string failure;
        try {
            replaceViewportSettingsFile(files.system(), kTarget, "new");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure);
        const auto target = files.files.find(kTarget);
        EXPECT_EQ(target == files.files.end() ? std::string() : target->second, c.targetAfter);
        std::size_t temporaries = 0;
        for (const auto& [name, text] : files.files) {
            if (name.rfind(u"C:\\pkg\\zorvane-viewport-write-4242-", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, u".tmp") == 0) {
                ++temporaries;
            }
        }
        EXPECT_EQ(temporaries, c.temporaryLeft ? 1u : 0u);
    }
}

}  // namespace
}  // namespace display_helper
