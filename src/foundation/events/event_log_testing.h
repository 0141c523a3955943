// An in-memory host data directory behind the operational log's access table, for tests of
// the writer and the reader: files by name, which of them are untrusted, and switches that
// make the named mutex, the rotation move or the write fail.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/events/event_log.h"

namespace host {

struct FakeLogFiles {
    std::map<std::string, std::string> files;
    std::set<std::string> untrusted;
    bool mutexAvailable = true;
    bool mutexRefused = false;  // someone else's object holds the name
    bool failMove = false;
    bool failWrite = false;
    std::uint64_t links = 1;
    std::vector<std::string> opened;  // names by handle value
    int mutexRequests = 0;

    // The table works on this object, which must outlive it. The directory is "/data".
    OperationalLogAccess access();
};

// Turns the operational log on for one test's scope.
struct OperationalLogOn {
    OperationalLogOn() { operationalLogEnabled = true; }
    ~OperationalLogOn() { operationalLogEnabled = false; }
    OperationalLogOn(const OperationalLogOn&) = delete;
    OperationalLogOn& operator=(const OperationalLogOn&) = delete;
};

}  // namespace host
