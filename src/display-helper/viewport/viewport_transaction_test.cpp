#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "display-helper/viewport/viewport_transaction.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

// Files by name in memory; each changing call can be refused.
struct FakeFiles {
    std::map<std::u16string, std::string> files;
    bool refuseReplace = false;
    bool refuseMove = false;
    bool vanishOnReplace = false;
    bool presenceUnknown = false;
    bool refuseWrite = false;
    bool unlistable = false;

    PackageSystem system() {
        PackageSystem s;
        s.writePrivateFile = [this](std::u16string_view path, std::string_view bytes, bool) {
            if (refuseWrite) throw std::runtime_error("viewport_private_file_write_failed");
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
        s.folderNames = [this](std::u16string_view folder) -> std::optional<std::vector<std::u16string>> {
            if (unlistable) return std::nullopt;
            std::vector<std::u16string> names;
            const std::u16string prefix = std::u16string(folder) + u"\\";
            for (const auto& [path, text] : files) {
                if (path.starts_with(prefix) && path.find(u'\\', prefix.size()) == std::u16string::npos) {
                    names.push_back(path.substr(prefix.size()));
                }
            }
            return names;
        };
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

std::size_t temporariesIn(const FakeFiles& files) {
    std::size_t count = 0;
    for (const auto& [name, text] : files.files) count += name.find(u"zorvane-viewport-write-") != std::u16string::npos;
    return count;
}

TEST(ViewportTransaction, TheCopyAndTheJournalAppearOnlyWhole) {
    static constexpr char16_t kTarget[] = u"C:\\pkg\\zorvane-viewport-pending.txt";
    struct Case {
        const char* name;
        std::function<void(FakeFiles&)> fault;
        std::string failure;
        std::string targetAfter;  // empty: no target
    };
    const Case cases[] = {
        {"written", [](FakeFiles&) {}, "", "journal"},
        // Never over an existing file, and nothing left beside it.
        {"the target exists", [](FakeFiles& f) { f.files[kTarget] = "earlier"; }, "viewport_private_file_create_failed",
         "earlier"},
        {"the move is refused", [](FakeFiles& f) { f.refuseMove = true; }, "viewport_private_file_create_failed", ""},
        {"the write fails", [](FakeFiles& f) { f.refuseWrite = true; }, "viewport_private_file_write_failed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFiles files;
        c.fault(files);
        std::string failure;
        try {
            writeViewportFileOnce(files.system(), kTarget, "journal");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure);
        const auto target = files.files.find(kTarget);
        EXPECT_EQ(target == files.files.end() ? std::string() : target->second, c.targetAfter);
        EXPECT_EQ(temporariesIn(files), 0u);
    }
}

TEST(ViewportTransaction, LeftoversAreOnlyTheTemporaryFilesOfThisProgram) {
    struct Case {
        std::u16string name;
        bool ours;
    };
    const Case cases[] = {
        {u"zorvane-viewport-write-4242-1234567890.tmp", true},
        {u"zorvane-viewport-write-4294967295-18446744073709551615.tmp", true},
        {u"zorvane-viewport-write-0-0.tmp", true},
        {u"zorvane-viewport-write-4242-.tmp", false},
        {u"zorvane-viewport-write--12.tmp", false},
        {u"zorvane-viewport-write-42-12-3.tmp", false},
        {u"zorvane-viewport-write-42x-12.tmp", false},
        {u"zorvane-viewport-write-12345678901-1.tmp", false},
        {u"zorvane-viewport-write-1-123456789012345678901.tmp", false},
        {u"zorvane-viewport-write-1-2.tmp.old", false},
        {u"Zorvane-viewport-write-1-2.tmp", false},
        {u"zorvane-viewport-write-1-2.TMP", false},
        {u"zorvane-viewport-pending.txt", false},
        {u"vdd_settings.xml", false},
    };
    FakeFiles files;
    for (const Case& c : cases) {
        SCOPED_TRACE(host::toUtf8(c.name));
        EXPECT_EQ(isViewportTemporaryName(c.name), c.ours);
        files.files[u"C:\\pkg\\" + c.name] = "x";
    }
    files.files[u"C:\\pkg\\sub\\zorvane-viewport-write-1-2.tmp"] = "x";
    files.unlistable = true;
    removeViewportLeftovers(files.system(), u"C:\\pkg");
    EXPECT_EQ(files.files.size(), std::size(cases) + 1);
    files.unlistable = false;
    removeViewportLeftovers(files.system(), u"C:\\pkg");
    for (const Case& c : cases) {
        SCOPED_TRACE(host::toUtf8(c.name));
        EXPECT_EQ(files.files.count(u"C:\\pkg\\" + c.name), c.ours ? 0u : 1u);
    }
    // Only the folder itself: a file of that name below it is no leftover of the folder's.
    EXPECT_EQ(files.files.count(u"C:\\pkg\\sub\\zorvane-viewport-write-1-2.tmp"), 1u);
}

}  // namespace
}  // namespace display_helper
