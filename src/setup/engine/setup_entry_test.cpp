// The entry's gates and the hand-off record, over fakes: an in-memory HKEY_CURRENT_USER.
#include <gtest/gtest.h>

#include <map>

#include "foundation/text/text.h"
#include "setup/engine/setup_entry.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

TEST(SetupEntry, GatesAndModes) {
    struct Case {
        const char* name;
        std::vector<std::u16string> arguments;
        bool administrator;
        bool stagedParent;
        int exitCode;
        bool messageShown;
        std::string ran;  // "service", "service+downgrade", "window", "update window", ""
        const char* errorSays = "";  // what the line on standard error names, if one is written
    };
    const Case cases[] = {
        {"service, not admin", {u"--service-update"}, false, true, 740, false, "", "administrator"},
        {"service, foreign parent", {u"--service-update"}, true, false, 5, false, "", "staged installer"},
        {"service", {u"--service-update"}, true, true, 0, false, "service"},
        {"service downgrade", {u"--service-update", u"--allow-downgrade"}, true, true, 0, false, "service+downgrade"},
        {"swapped", {u"--allow-downgrade", u"--service-update"}, true, true, 1, false, "window"},
        {"window, not admin", {}, false, true, 740, true, ""},
        {"update", {u"--update"}, true, true, 1, false, "update window"},
        {"update, foreign parent", {u"--update"}, true, false, 1, false, "window"},
        {"capital update", {u"--Update"}, true, true, 1, false, "window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool shown = false;
        std::string ran;
        std::string error;
        SetupEntryEnvironment e;
        e.writeError = [&](const std::string& line) { error += line; };
        e.isAdministrator = [&] { return c.administrator; };
        e.showAdministratorMessage = [&] { shown = true; };
        e.stagedInstallerFolder = [&]() -> std::optional<fs::path> {
            if (!c.stagedParent) return std::nullopt;
            return fs::path("stage");
        };
        e.runServiceUpdate = [&](const fs::path& folder, bool downgrade) {
            EXPECT_EQ(folder, fs::path("stage"));
            ran = downgrade ? "service+downgrade" : "service";
            return 0;
        };
        e.readHandoff = [] { return std::optional<UpdateHandoffRecord>(); };
        e.nowFiletime = [] { return std::uint64_t{0}; };
        e.runWindow = [&](const SetupCommand& command, const std::optional<UpdateHandoffRecord>&) {
            ran = command.updateRequested ? "update window" : "window";
            return 1;
        };
        EXPECT_EQ(runSetupEntry(c.arguments, e), c.exitCode);
        EXPECT_EQ(shown, c.messageShown);
        EXPECT_EQ(ran, c.ran);
        if (*c.errorSays)
            EXPECT_NE(error.find(c.errorSays), std::string::npos) << error;
        else
            EXPECT_EQ(error, "");
    }
}

// HKEY_CURRENT_USER as a map of keys (compared as given) to typed values.
struct FakeRegistry {
    struct Value {
        std::string type;
        std::vector<std::uint8_t> bytes;
        std::u16string text;
        std::uint64_t number = 0;
    };
    std::map<std::u16string, std::map<std::u16string, Value>> keys;

    template <typename T>
    std::optional<T> number(std::u16string_view key, std::u16string_view name, const char* type) const {
        const auto k = keys.find(std::u16string(key));
        if (k == keys.end()) return std::nullopt;
        const auto v = k->second.find(std::u16string(name));
        if (v == k->second.end() || v->second.type != type) return std::nullopt;
        return static_cast<T>(v->second.number);
    }
    bool set(std::u16string_view key, std::u16string_view name, Value value) {
        const auto k = keys.find(std::u16string(key));
        if (k == keys.end()) return false;
        k->second[std::u16string(name)] = std::move(value);
        return true;
    }
    bool below(const std::u16string& name, std::u16string_view key) const {
        return name.size() > key.size() && name.compare(0, key.size(), key) == 0 && name[key.size()] == u'\\';
    }

    HandoffRegistry access() {
        HandoffRegistry r;
        r.readDword = [this](auto key, auto name) { return number<std::uint32_t>(key, name, "dword"); };
        r.readQword = [this](auto key, auto name) { return number<std::uint64_t>(key, name, "qword"); };
        r.readString = [this](auto key, auto name, std::size_t max) -> std::optional<std::u16string> {
            const auto k = keys.find(std::u16string(key));
            if (k == keys.end()) return std::nullopt;
            const auto v = k->second.find(std::u16string(name));
            if (v == k->second.end() || v->second.type != "sz" || v->second.text.size() > max) return std::nullopt;
            return v->second.text;
        };
        r.readBinary = [this](auto key, auto name) -> std::optional<std::vector<std::uint8_t>> {
            const auto k = keys.find(std::u16string(key));
            if (k == keys.end()) return std::nullopt;
            const auto v = k->second.find(std::u16string(name));
            if (v == k->second.end() || v->second.type != "binary") return std::nullopt;
            return v->second.bytes;
        };
        r.writeDword = [this](auto key, auto name, std::uint32_t v) { return set(key, name, {"dword", {}, {}, v}); };
        r.writeQword = [this](auto key, auto name, std::uint64_t v) { return set(key, name, {"qword", {}, {}, v}); };
        r.writeString = [this](auto key, auto name, std::u16string_view v) {
            return set(key, name, {"sz", {}, std::u16string(v), 0});
        };
        r.writeBinary = [this](auto key, auto name, const std::vector<std::uint8_t>& v) {
            return set(key, name, {"binary", v, {}, 0});
        };
        r.keyExists = [this](auto key) { return keys.count(std::u16string(key)) != 0; };
        r.createKey = [this](std::u16string_view key) {
            for (std::size_t cut = key.find(u'\\');; cut = key.find(u'\\', cut + 1)) {
                keys[std::u16string(key.substr(0, cut))];
                if (cut == std::u16string_view::npos) break;
            }
            return true;
        };
        r.deleteTree = [this](std::u16string_view key) {
            for (auto it = keys.begin(); it != keys.end();) {
                it = (it->first == key || below(it->first, key)) ? keys.erase(it) : std::next(it);
            }
            return true;
        };
        r.keyIsEmpty = [this](std::u16string_view key) -> std::optional<bool> {
            const auto k = keys.find(std::u16string(key));
            if (k == keys.end()) return std::nullopt;
            if (!k->second.empty()) return false;
            for (const auto& [name, values] : keys) {
                if (below(name, key)) return false;
            }
            return true;
        };
        r.deleteKey = [this](std::u16string_view key) { return keys.erase(std::u16string(key)) == 1; };
        return r;
    }
};

constexpr std::uint64_t kMinute = 600000000ull;
constexpr std::uint64_t kNow = 134000000000000000ull;

UpdateHandoffRecord goodRecord() {
    UpdateHandoffRecord record;
    record.fromVersion = "0.9.0";
    record.toVersion = "1.0.0";
    record.token = u"0123456789abcdef0123456789abcdef";
    record.processId = 4242;
    record.created = kNow - 59 * kMinute;
    return record;
}

TEST(SetupHandoff, RecordIsReadOnlyInForm) {
    const std::u16string sub = std::u16string(kHandoffKeyPath) + u"\\HostSettings";
    struct Case {
        const char* name;
        std::function<void(FakeRegistry&)> change;
        bool read;
    };
    const Case cases[] = {
        {"as written", [](FakeRegistry&) {}, true},
        {"token of 31", [&](FakeRegistry& r) { r.keys[sub][u"Token"].text.pop_back(); }, false},
        {"token of 33", [&](FakeRegistry& r) { r.keys[sub][u"Token"].text += u"a"; }, false},
        {"upper-case token", [&](FakeRegistry& r) { r.keys[sub][u"Token"].text[0] = u'A'; r.keys[sub][u"Token"].text[10] = u'A'; }, false},
        {"stage 7", [&](FakeRegistry& r) { r.keys[sub][u"Stage"].number = 7; }, false},
        {"dark 2", [&](FakeRegistry& r) { r.keys[sub][u"Dark"].number = 2; }, false},
        {"schema 2", [&](FakeRegistry& r) { r.keys[sub][u"Schema"].number = 2; }, false},
        {"no attention", [&](FakeRegistry& r) { r.keys[sub].erase(u"Attention"); }, false},
        {"from 1.0", [&](FakeRegistry& r) { r.keys[sub][u"FromVersion"].text = u"1.0"; }, false},
        {"from non-ASCII", [&](FakeRegistry& r) { r.keys[sub][u"FromVersion"].text = u"1.0.\u0661"; }, false},
        {"stage as text", [&](FakeRegistry& r) { r.keys[sub][u"Stage"] = {"sz", {}, u"1", 0}; }, false},
        {"placement of 43", [&](FakeRegistry& r) { r.keys[sub][u"Placement"] = {"binary", std::vector<std::uint8_t>(43, 0), {}, 0}; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRegistry registry;
        ASSERT_TRUE(writeHandoffRecord(registry.access(), kHandoffKeyPath, goodRecord()));
        c.change(registry);
        const std::optional<UpdateHandoffRecord> record = readHandoffRecord(registry.access(), kHandoffKeyPath);
        EXPECT_EQ(record.has_value(), c.read);
        if (record) {
            EXPECT_EQ(record->token, goodRecord().token);
            EXPECT_EQ(record->created, goodRecord().created);
            EXPECT_FALSE(record->hasPlacement);
        }
    }
}

TEST(SetupHandoff, PlacementBoundsAndStatusRoundTrip) {
    FakeRegistry registry;
    UpdateHandoffRecord record = goodRecord();
    record.hasPlacement = true;
    record.placement[0] = 44;
    record.hasBounds = true;
    record.bounds = {-10, 20, 1000, 700};
    ASSERT_TRUE(writeHandoffRecord(registry.access(), kHandoffKeyPath, record));
    const std::u16string sub = std::u16string(kHandoffKeyPath) + u"\\HostSettings";
    EXPECT_TRUE(writeHandoffStatus(registry.access(), sub, "failed", "driver_install_required", 9, true, false));
    const std::optional<UpdateHandoffRecord> read = readHandoffRecord(registry.access(), kHandoffKeyPath);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->hasPlacement);
    EXPECT_TRUE(read->hasBounds);
    EXPECT_EQ(read->bounds, record.bounds);
    EXPECT_EQ(read->stage, 6u);
    EXPECT_EQ(read->outcome, "failed");
    EXPECT_EQ(read->code, "driver_install_required");
    EXPECT_TRUE(read->attention);
    record.code = "C:\\Users\\someone";
    EXPECT_FALSE(writeHandoffRecord(registry.access(), kHandoffKeyPath, record));
}

TEST(SetupHandoff, AcceptanceWindow) {
    struct Case {
        const char* name;
        std::function<void(UpdateHandoffRecord&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"59 minutes old", [](UpdateHandoffRecord&) {}, true},
        {"61 minutes old", [](UpdateHandoffRecord& r) { r.created = kNow - 61 * kMinute; }, false},
        {"4 minutes ahead", [](UpdateHandoffRecord& r) { r.created = kNow + 4 * kMinute; }, true},
        {"6 minutes ahead", [](UpdateHandoffRecord& r) { r.created = kNow + 6 * kMinute; }, false},
        {"zero time", [](UpdateHandoffRecord& r) { r.created = 0; }, false},
        {"other version", [](UpdateHandoffRecord& r) { r.toVersion = "1.0.1"; }, false},
        {"answered", [](UpdateHandoffRecord& r) { r.outcome = "ready"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHandoffRecord record = goodRecord();
        c.change(record);
        EXPECT_EQ(handoffIsAcceptable(record, kNow), c.accepted);
    }
}

TEST(SetupHandoff, RemovalPrunesEmptyParentsButNeverSoftware) {
    FakeRegistry registry;
    const std::u16string qa = u"Software\\Zorvane\\QA\\UpdateHandoff.77";
    ASSERT_TRUE(writeHandoffRecord(registry.access(), qa, goodRecord()));
    EXPECT_TRUE(removeHandoffKey(registry.access(), qa));
    EXPECT_EQ(registry.keys.count(u"Software\\Zorvane"), 0u);
    EXPECT_EQ(registry.keys.count(u"Software"), 1u);

    ASSERT_TRUE(writeHandoffRecord(registry.access(), qa, goodRecord()));
    registry.keys[u"Software\\Zorvane\\Host"];
    EXPECT_TRUE(removeHandoffKey(registry.access(), qa));
    EXPECT_EQ(registry.keys.count(u"Software\\Zorvane\\QA"), 0u);
    EXPECT_EQ(registry.keys.count(u"Software\\Zorvane"), 1u);
    EXPECT_TRUE(removeHandoffSubkey(registry.access(), qa));
    EXPECT_EQ(handoffEventName(u"ab"), u"Local\\Zorvane.Update.ab");
}

}  // namespace
}  // namespace host::setup
