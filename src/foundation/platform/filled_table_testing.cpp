#include "foundation/platform/filled_table_testing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace host::testing {

void expectTableFilled(std::string_view filler, std::initializer_list<TableMember> members,
                       const std::vector<EmptyOnPurpose>& emptyOnPurpose, std::size_t tableSize) {
    std::set<std::string_view> purposely;
    for (const EmptyOnPurpose& e : emptyOnPurpose) {
        EXPECT_FALSE(e.reason.empty()) << filler << ": " << e.name << " is named empty on purpose without a reason";
        purposely.insert(e.name);
    }
    std::set<std::string_view> listed;
    std::size_t listedSize = 0;
    for (const TableMember& m : members) {
        listed.insert(m.name);
        listedSize += m.size;
        if (purposely.count(m.name) != 0) {
            EXPECT_FALSE(m.filled) << filler << " now fills " << m.name
                                   << ": drop it from the members empty on purpose";
        } else {
            EXPECT_TRUE(m.filled) << filler << " leaves " << m.name
                                  << " empty: fill it, or name it empty on purpose with the reason";
        }
    }
    for (const EmptyOnPurpose& e : emptyOnPurpose) {
        EXPECT_EQ(listed.count(e.name), 1u) << filler << ": " << e.name << " is named empty on purpose but is no listed member";
    }
    // Padding after a small setting stays below a pointer's size; any member left out of the list
    // (an operation is at least a pointer) does not.
    if (tableSize != 0) {
        EXPECT_TRUE(listedSize <= tableSize && tableSize - listedSize < sizeof(void*))
            << filler << ": the listed members make up " << listedSize << " of the table's " << tableSize
            << " bytes; list each member";
    }
}

}  // namespace host::testing
