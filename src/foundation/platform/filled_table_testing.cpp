/*
 * Checks a list of a table's members in two ways: each must be filled or excused with a reason,
 * and together they must account for the table's bytes. Dotted names group members under their
 * holder, whose own offset and size bound the check of its parts. Coverage runs last, once each
 * holder has an entry, listed or made up from its parts. Failures are non-fatal, so one call can
 * report several.
 */
#include "foundation/platform/filled_table_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>

namespace host::testing {

namespace {

// "holder" of "holder.member"; empty for a member of the table itself.
std::string_view holderOf(std::string_view name) {
    // The last dot decides, so a.b.c belongs to a.b and not to a.
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

// Fails for each stretch of [begin, end) that the members cover not, beyond the padding before
// a member (less than a pointer's size; an operation left out is at least a pointer), and for
// members that overlap (one listed twice). `end` 0: up to the last member only.
void expectCovered(std::string_view filler, std::string_view holder, std::vector<const TableMember*> members,
                   std::size_t begin, std::size_t end) {
    std::sort(members.begin(), members.end(),
              [](const TableMember* a, const TableMember* b) { return a->offset < b->offset; });
    const std::string whose = holder.empty() ? std::string("the table") : std::string(holder);
    std::size_t cursor = begin;
    std::string_view previous;
    for (const TableMember* m : members) {
        // Offsets are unsigned, so overlap is tested first to keep the subtraction below from
        // wrapping. With 8-byte pointers and the cursor at 32, a member at 36 passes as padded,
        // while one at 40 fails with 8 bytes unlisted.
        if (m->offset < cursor) {
            ADD_FAILURE() << filler << ": " << m->name << " overlaps " << previous << "; list each member once";
        } else if (m->offset - cursor >= sizeof(void*)) {
            ADD_FAILURE() << filler << ": " << (m->offset - cursor) << " bytes of " << whose << " before " << m->name
                          << (previous.empty() ? std::string() : " (after " + std::string(previous) + ")")
                          << " are no listed member; list each member";
        }
        cursor = std::max(cursor, m->offset + m->size);
        previous = m->name;
    }
    // Members running past the end fail too, reported as 0 bytes.
    if (end != 0 && (cursor > end || end - cursor >= sizeof(void*))) {
        ADD_FAILURE() << filler << ": " << (end > cursor ? end - cursor : 0) << " bytes of " << whose << " after "
                      << (previous.empty() ? std::string_view("its start") : previous)
                      << " are no listed member; list each member";
    }
}

}  // namespace

void expectTableFilled(std::string_view filler, std::initializer_list<TableMember> members,
                       const std::vector<EmptyOnPurpose>& emptyOnPurpose, std::size_t tableSize) {
    std::set<std::string_view> purposely;
    for (const EmptyOnPurpose& e : emptyOnPurpose) {
        EXPECT_FALSE(e.reason.empty()) << filler << ": " << e.name << " is named empty on purpose without a reason";
        purposely.insert(e.name);
    }
    std::map<std::string_view, const TableMember*> byName;
    std::map<std::string_view, std::vector<const TableMember*>> holders;  // each holder's listed members
    for (const TableMember& m : members) {
        byName[m.name] = &m;
        // A name listed twice has one entry in byName but two here, which lets the overlap check
        // see it.
        holders[holderOf(m.name)].push_back(&m);
        if (purposely.count(m.name) != 0) {
            EXPECT_FALSE(m.filled) << filler << " now fills " << m.name
                                   << ": drop it from the members empty on purpose";
        } else {
            EXPECT_TRUE(m.filled) << filler << " leaves " << m.name
                                  << " empty: fill it, or name it empty on purpose with the reason";
        }
    }
    for (const EmptyOnPurpose& e : emptyOnPurpose) {
        EXPECT_EQ(byName.count(e.name), 1u)
            << filler << ": " << e.name << " is named empty on purpose but is no listed member";
    }
    // A holder left out of the list is reported once; its members still cover its holder's bytes.
    std::deque<TableMember> unlisted;
    // A holder's name sorts before those nested in it, so going backwards handles a.b before a. If
    // neither is listed, the entry made for a.b goes under a, which the loop still reaches. Map
    // insertion keeps h valid, and push_back on a deque doesn't move the earlier entries that are
    // pointed to.
    for (auto h = holders.rbegin(); h != holders.rend(); ++h) {
        if (h->first.empty() || byName.count(h->first) != 0) continue;
        ADD_FAILURE() << filler << " lists members of " << h->first << " but not " << h->first
                      << " itself, whose size makes the list whole";
        std::size_t first = h->second.front()->offset, last = first;
        for (const TableMember* m : h->second) {
            first = std::min(first, m->offset);
            last = std::max(last, m->offset + m->size);
        }
        // Parts of 32 bytes at offsets 0 and 32 give a holder at 0 of size 64.
        unlisted.push_back({h->first, true, last - first, first});
        byName[h->first] = &unlisted.back();
        holders[holderOf(h->first)].push_back(&unlisted.back());
    }
    for (const auto& [holder, listed] : holders) {
        // The loop above gave each named holder an entry, so at() finds it.
        const TableMember* own = holder.empty() ? nullptr : byName.at(holder);
        expectCovered(filler, holder, listed, own ? own->offset : 0, own ? own->offset + own->size : tableSize);
    }
}

}  // namespace host::testing
