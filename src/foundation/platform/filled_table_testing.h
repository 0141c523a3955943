#pragma once
// The check that a table of operations the product fills leaves no member empty: a test calls
// the product's own filler (the build's platform table, the service's or the worker's wiring)
// and lists every member by name, naming with its reason each one that is empty on purpose.
// A member left empty is otherwise found only when a caller skips it or fails on it.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace host::testing {

struct TableMember {
    std::string_view name;  // "member", or "holder.member" for a member of a table held inside
    bool filled = false;
    std::size_t size = 0;    // the member's sizeof and
    std::size_t offset = 0;  // where it starts in the table, to find a member missing from the list
};

struct EmptyOnPurpose {
    std::string_view name;
    std::string_view reason;  // why the product leaves it empty and what its callers do then
};

// Fails once for each member that is empty and not named in `emptyOnPurpose`, for each name there
// that is filled or no member of the list (a stale reason would hide the next member left
// empty), for a reason left blank, and for each stretch of the table that no listed member
// covers beyond padding: a member added later must be listed too. The whole is the table's
// `tableSize` (sizeof the table; 0 checks only up to its last listed member) and, for each table
// held inside it whose members are listed ("holder.member"), the holder, which is listed too.
void expectTableFilled(std::string_view filler, std::initializer_list<TableMember> members,
                       const std::vector<EmptyOnPurpose>& emptyOnPurpose = {}, std::size_t tableSize = 0);

template <typename T>
inline constexpr bool kIsOperation = false;
template <typename R, typename... Arguments>
inline constexpr bool kIsOperation<std::function<R(Arguments...)>> = true;

// A member that holds no operation, counted only (ZORVANE_FIELD).
template <typename T>
TableMember tableField(std::string_view name, std::size_t offset) {
    static_assert(!kIsOperation<std::remove_cvref_t<T>>,
                  "an operation is listed with ZORVANE_MEMBER or ZORVANE_PART, which check that it is filled");
    return {name, true, sizeof(T), offset};
}

// Where `member` of `table` starts, in bytes from the table's start.
#define ZORVANE_OFFSET(table, member)                                                    \
    static_cast<std::size_t>(reinterpret_cast<const char*>(std::addressof((table).member)) - \
                             reinterpret_cast<const char*>(std::addressof(table)))

}  // namespace host::testing

// One member of `table`, by name: filled when it holds a callable (or a non-null pointer).
#define ZORVANE_MEMBER(table, member)                                                               \
    ::host::testing::TableMember {                                                                  \
        #member, static_cast<bool>((table).member), sizeof((table).member), ZORVANE_OFFSET(table, member) \
    }
// A member of a table held inside `table` (`channel.connect`): checked, and counted by its holder.
#define ZORVANE_PART(table, path)                                                                              \
    ::host::testing::TableMember {                                                                             \
        #path, static_cast<bool>((table).path), sizeof((table).path), ZORVANE_OFFSET(table, path) \
    }
// A member that holds no operation (a setting, or a table whose parts are listed, also one held
// inside another: `launchIdentity.serviceControl`): counted only.
#define ZORVANE_FIELD(table, member) \
    ::host::testing::tableField<decltype((table).member)>(#member, ZORVANE_OFFSET(table, member))
