// The operational event log, the system's only log: one JSON line per event, appended to
// events.jsonl in the host data directory. Only the service process writes it. It holds no
// free text: names and value keys come from fixed lists, values are 32-bit numbers or booleans.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/files/protected_file.h"
#include "foundation/platform/named_mutex.h"

namespace host {

inline constexpr std::string_view kEventsFileName = "events.jsonl";
inline constexpr std::string_view kPreviousEventsFileName = "events.previous.jsonl";
inline constexpr std::string_view kOperationalLogMutexName = "Global\\ZorvaneHost.OperationalLog";
inline constexpr std::size_t kMaxEventLineBytes = 2048;  // without the line feed
// events.jsonl is moved aside before a write once it holds more than this.
inline constexpr std::uint64_t kEventsRotateAboveBytes = 64000;
// The largest events file the writer can leave: a file just at the rotation size that a killed
// writer left mid-line, then the line feed that closes the broken line, one maximal line and its
// line feed. Readers accept every file up to this size.
inline constexpr std::uint64_t kMaxEventsFileBytes = kEventsRotateAboveBytes + 1 + kMaxEventLineBytes + 1;
inline constexpr std::chrono::milliseconds kOperationalLogMutexWait{100};
// The named mutex only orders writers of several service processes; an object of someone
// else's in its place must not silence the log, so the record is then written without it, and
// the first record of each such spell is preceded by "hostAction" {"action":290,"stage":1,
// "ok":false}: the log's mutex was refused.
inline constexpr std::uint32_t kNamedObjectRefusedAction = 290;

// One value of an event: a static key text and the value widened to 64 bits (booleans as 0/1).
struct OperationalEventValue {
    const char* key;
    std::uint64_t value;
};

// Off in every process until the service turns it on at start (not with "--qa"); never turned
// off again. While off nothing is written or touched.
extern std::atomic<bool> operationalLogEnabled;

// The process-wide lock taken for one record at a time by every appender in this process.
std::mutex& operationalLogLock();

bool eventNameAllowed(std::string_view name);
bool eventValueKeyAllowed(std::string_view key);
// True for an allowed key that is not one of the thirty numeric keys.
bool isBooleanEventKey(std::string_view key);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters, UTC).
std::string operationalEventTime();
std::string formatOperationalEventTime(std::chrono::system_clock::time_point time);

// The operating system calls behind the writer (and the reader).
struct OperationalLogAccess {
    std::function<std::filesystem::path()> directory;                // the host data directory
    std::function<bool(const std::filesystem::path&)> trusted;       // isTrustedSystemPath
    // takeNamedMutex of the log's mutex: held while the take's hold lives (an abandoned mutex
    // counts as obtained); busy when another writer kept it for the whole wait; refused when
    // the name is someone else's.
    std::function<NamedMutexTake(std::chrono::milliseconds wait)> lockNamedMutex;
    std::function<std::chrono::system_clock::time_point()> now;
    ProtectedFileAccess files;
};

OperationalLogAccess platformOperationalLogAccess();
const OperationalLogAccess& sharedOperationalLogAccess();

// Appends one record; skipUnchanged drops a record whose values equal the last record of the
// same name that was written. Never throws and never reports a failure: a record that cannot
// be written is lost.
void appendOperationalEvent(const char* event, const OperationalEventValue* begin,
                            const OperationalEventValue* end, bool skipUnchanged) noexcept;
void appendOperationalEvent(const char* event, std::initializer_list<OperationalEventValue> values,
                            bool skipUnchanged = false) noexcept;
void appendOperationalEvent(const OperationalLogAccess& access, const char* event,
                            const OperationalEventValue* begin, const OperationalEventValue* end,
                            bool skipUnchanged) noexcept;

// Records that outsiders can cause (a remote client's message, a refused local connection) name
// their source. The first of a record (event and values) from one source is written; repeats
// within its window are only counted, and once the window has ended the next record written by
// anyone writes first that record again with "dropped" = the repeats it stands for; the window
// doubles while the repeats go on. A source writes at most kSourceRecordsPerHour records an hour;
// what is over is counted the same way. So one source can neither fill the log nor push out the
// records of others. Sourced records carry no "dropped" of their own.
inline constexpr std::chrono::seconds kRepeatWindowFirst{60};
inline constexpr std::chrono::seconds kRepeatWindowLongest{3600};
inline constexpr std::uint32_t kSourceRecordsPerHour = 16;
// Held records at most; records of new keys beyond are lost.
inline constexpr std::size_t kRepeatEntriesMost = 4096;

void appendSourcedOperationalEvent(std::string_view source, const char* event, const OperationalEventValue* begin,
                                   const OperationalEventValue* end) noexcept;
void appendSourcedOperationalEvent(const OperationalLogAccess& access, std::string_view source, const char* event,
                                   const OperationalEventValue* begin, const OperationalEventValue* end) noexcept;
// Writes the counts held for `source` at once, whatever its budget, and forgets the source (its
// client has gone).
void endOperationalEventSource(std::string_view source) noexcept;
void endOperationalEventSource(const OperationalLogAccess& access, std::string_view source) noexcept;

// Appends one complete record line (at most 2048 bytes, without its line feed) under the named
// mutex (or without it when its name was refused, see kNamedObjectRefusedAction), rotating first
// when events.jsonl is over 64000 bytes. True when the line and its line
// feed were written and flushed. The caller holds operationalLogLock(). May throw a file-system
// error from the size query.
bool writeOperationalLogLine(std::string_view line);
bool writeOperationalLogLine(const OperationalLogAccess& access, std::string_view line);

}  // namespace host
