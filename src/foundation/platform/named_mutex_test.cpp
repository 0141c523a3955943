#include "foundation/platform/named_mutex.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace host {
namespace {

constexpr NamedObjectAccessEntry kSystemAll{0, 0, 0x1F0001, true};
constexpr NamedObjectAccessEntry kEveryoneAll{0, 0, 0x1F0001, false};

// A mutex table whose object is described by the case; it records the calls made.
struct FakeMutexes {
    NamedMutexAccess::Created made;
    std::optional<NamedObjectSecurity> security;
    NamedMutexAccess::Wait wait = NamedMutexAccess::Wait::acquired;
    std::vector<std::string> calls;

    NamedMutexAccess access() {
        NamedMutexAccess a;
        a.create = [this](const std::u16string& name) {
            EXPECT_EQ(name, u"Global\\Test");
            calls.push_back("create");
            return made;
        };
        a.security = [this](const std::shared_ptr<void>&) {
            calls.push_back("security");
            return security;
        };
        a.wait = [this](const std::shared_ptr<void>&, std::uint32_t waitMs, std::uint32_t& error) {
            calls.push_back("wait " + std::to_string(waitMs));
            error = wait == NamedMutexAccess::Wait::failed ? 6 : 0;
            return wait;
        };
        a.release = [this](const std::shared_ptr<void>&) { calls.push_back("release"); };
        return a;
    }
};

NamedMutexAccess::Created handle(bool existed) {
    NamedMutexAccess::Created made;
    made.handle = std::make_shared<int>(1);
    made.existed = existed;
    return made;
}

NamedMutexAccess::Created failure(std::uint32_t error) {
    NamedMutexAccess::Created made;
    made.error = error;
    return made;
}

NamedObjectSecurity security(bool ownerTrusted, std::vector<NamedObjectAccessEntry> entries, bool dacl = true) {
    return NamedObjectSecurity{ownerTrusted, dacl, std::move(entries)};
}

TEST(NamedMutex, AnExistingObjectIsTakenOnlyWhenTrusted) {
    struct Case {
        const char* name;
        NamedMutexAccess::Created made;
        std::optional<NamedObjectSecurity> security;
        NamedMutexAccess::Wait wait;
        NamedMutexOutcome outcome;
        std::vector<std::string> calls;
    };
    using W = NamedMutexAccess::Wait;
    using O = NamedMutexOutcome;
    const std::vector<Case> cases = {
        {"made here", handle(false), std::nullopt, W::acquired, O::held, {"create", "wait 100", "release"}},
        {"the service's own", handle(true), security(true, {kSystemAll}), W::acquired, O::held,
         {"create", "security", "wait 100", "release"}},
        {"held by the service", handle(true), security(true, {kSystemAll}), W::timedOut, O::busy,
         {"create", "security", "wait 100"}},
        {"abandoned", handle(true), security(true, {kSystemAll}), W::abandoned, O::held,
         {"create", "security", "wait 100", "release"}},
        {"a user's", handle(true), security(false, {kSystemAll}), W::acquired, O::refused, {"create", "security"}},
        {"open to everyone", handle(true), security(true, {kSystemAll, kEveryoneAll}), W::acquired, O::refused,
         {"create", "security"}},
        {"no access list", handle(true), security(true, {}, false), W::acquired, O::refused, {"create", "security"}},
        {"an object-type entry", handle(true), security(true, {{5, 0, 1, true}}), W::acquired, O::refused,
         {"create", "security"}},
        {"inherit-only and empty entries grant nothing", handle(true),
         security(true, {{0, 0x08, 0x1F0001, false}, {0, 0, 0, false}, {1, 0, 0x1F0001, false}}), W::acquired,
         O::held, {"create", "security", "wait 100", "release"}},
        {"a callback allow entry for everyone", handle(true), security(true, {kSystemAll, {9, 0, 0x1F0001, false}}),
         W::acquired, O::refused, {"create", "security"}},
        {"a callback allow entry for Administrators", handle(true), security(true, {{9, 0, 0x1F0001, true}}),
         W::acquired, O::held, {"create", "security", "wait 100", "release"}},
        {"a compound entry", handle(true), security(true, {kSystemAll, {4, 0, 1, true}}), W::acquired, O::refused,
         {"create", "security"}},
        {"a callback object entry", handle(true), security(true, {{11, 0, 1, true}}), W::acquired, O::refused,
         {"create", "security"}},
        {"an entry of a kind not known", handle(true), security(true, {{0x20, 0, 0, true}}), W::acquired, O::refused,
         {"create", "security"}},
        {"deny entries of every kind grant nothing", handle(true),
         security(true, {kSystemAll, {1, 0, 1, false}, {6, 0, 1, false}, {10, 0, 1, false}, {12, 0, 1, false}}),
         W::acquired, O::held, {"create", "security", "wait 100", "release"}},
        {"unreadable", handle(true), std::nullopt, W::acquired, O::refused, {"create", "security"}},
        {"a list that shuts us out", failure(5), std::nullopt, W::acquired, O::refused, {"create"}},
        {"an event of that name", failure(6), std::nullopt, W::acquired, O::refused, {"create"}},
        {"out of memory", failure(8), std::nullopt, W::acquired, O::createFailed, {"create"}},
        {"wait fails", handle(false), std::nullopt, W::failed, O::waitFailed, {"create", "wait 100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMutexes fake;
        fake.made = c.made;
        fake.security = c.security;
        fake.wait = c.wait;
        {
            const NamedMutexTake take = takeNamedMutex(fake.access(), u"Global\\Test", 100);
            EXPECT_EQ(take.outcome, c.outcome);
            EXPECT_EQ(take.hold != nullptr, c.outcome == O::held);
        }
        EXPECT_EQ(fake.calls, c.calls);
    }
}

TEST(NamedMutex, AnAccessListThatCannotBeBuiltIsItsOwnFailure) {
    FakeMutexes fake;
    fake.made.aclFailed = true;
    fake.made.error = 8;
    const NamedMutexTake take = takeNamedMutex(fake.access(), u"Global\\Test", 0);
    EXPECT_EQ(take.outcome, NamedMutexOutcome::aclFailed);
    EXPECT_EQ(take.error, 8u);
}

// The service keeps each name from its start: a name someone else made first is left (never
// opened for waiting, never taken) and tried again until it is gone, and one kept is not made again.
TEST(NamedMutex, TheKeeperKeepsEveryNameItCanAndTriesTheOthersAgain) {
    struct Object {
        bool exists = false;
        bool trusted = true;
        bool failsToMake = false;
    };
    std::map<std::u16string, Object> objects = {
        {u"Global\\A", {}}, {u"Global\\B", {true, false}}, {u"Global\\C", {true, true}}, {u"Global\\D", {false, true, true}}};
    std::vector<std::string> calls;
    NamedMutexAccess access;
    access.create = [&](const std::u16string& name) {
        calls.push_back("create " + std::string(name.begin(), name.end()));
        NamedMutexAccess::Created made;
        const Object& o = objects.at(name);
        if (o.failsToMake) {
            made.error = 8;
            return made;
        }
        made.existed = o.exists;
        made.handle = std::make_shared<std::u16string>(name);
        return made;
    };
    access.security = [&](const std::shared_ptr<void>& handle) -> std::optional<NamedObjectSecurity> {
        const Object& o = objects.at(*static_cast<const std::u16string*>(handle.get()));
        return security(o.trusted, {kSystemAll});
    };
    access.wait = [&](const std::shared_ptr<void>&, std::uint32_t, std::uint32_t&) {
        calls.push_back("wait");
        return NamedMutexAccess::Wait::acquired;
    };
    access.release = [&](const std::shared_ptr<void>&) { calls.push_back("release"); };
    const std::vector<std::u16string> names = {u"Global\\A", u"Global\\B", u"Global\\C", u"Global\\D"};

    NamedMutexKeeper keeper(access);
    EXPECT_EQ(keeper.keep(names), (std::vector<std::u16string>{u"Global\\B", u"Global\\D"}));
    EXPECT_TRUE(keeper.keeps(u"Global\\A"));
    EXPECT_TRUE(keeper.keeps(u"Global\\C")) << "the service's own, from a start before";
    EXPECT_FALSE(keeper.keeps(u"Global\\B"));

    // The stranger's object is gone, and the failure passed.
    objects[u"Global\\B"] = {};
    objects[u"Global\\D"] = {};
    calls.clear();
    EXPECT_EQ(keeper.keep(names), std::vector<std::u16string>{});
    EXPECT_EQ(calls, (std::vector<std::string>{"create Global\\B", "create Global\\D"}));
    calls.clear();
    EXPECT_EQ(keeper.keep(names), std::vector<std::u16string>{});
    EXPECT_EQ(calls, std::vector<std::string>{}) << "nothing kept is made again, nothing is waited for";
}

}  // namespace
}  // namespace host
