/*
 * Keeps a simulated clipboard on disk: one JSON state file for who holds it, its owner, formats,
 * registered names, listeners and sequence number, and one data file per format. The functions
 * handed out at the end work on that state under a lock shared by threads and processes, reading
 * it afresh and writing it back when they change it. A writer opens, empties, sets its formats and
 * closes, from one thread throughout. Emptying and setting raise the sequence number, and closing
 * compares it with the last one this process announced, to decide whether to notify its own
 * listeners. Listeners in other processes learn of the change from a poll that runs while their
 * message loops wait.
 */
#include "clipboard/model/system/linux/simulated_clipboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "clipboard/model/system/linux/simulated_windows.h"
#include "clipboard/model/system/window_system.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

using host::Json;
using host::JsonArray;
using host::JsonObject;

constexpr std::uint32_t kErrorAccessDeniedCode = 5;
// Ids for registered names start here, so the first name ever registered gets 0xC000.
constexpr std::uint32_t kFirstRegisteredFormat = 0xC000;

std::filesystem::path folder() { return host::linuxMachineFile("clipboard"); }
std::filesystem::path statePath() { return folder() / "state.json"; }
// The format's decimal id names its file: format 13 is kept in 13.bin.
std::filesystem::path dataPath(std::uint32_t format) { return folder() / (std::to_string(format) + ".bin"); }

std::uint32_t process() { return static_cast<std::uint32_t>(::getpid()); }
std::uint32_t thread() { return static_cast<std::uint32_t>(::gettid()); }

// One step at a time in this process, and across processes through the lock file.
class Locked {
public:
    // The order of the members matters: the process mutex is taken before the lock file and
    // released after it, so threads of one process queue on the mutex and only one at a time
    // reaches the file.
    Locked() : guard_(processLock()), file_("clipboard", "Cannot lock the simulated clipboard") {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    static std::recursive_mutex& processLock() {
        // Allocated once and never deleted, so the mutex is still valid for code that runs while
        // static objects are being destroyed at exit.
        static std::recursive_mutex* lock = new std::recursive_mutex;
        return *lock;
    }

private:
    std::lock_guard<std::recursive_mutex> guard_;
    host::MachineFileLock file_;
};

Json readState() {
    std::ifstream in(statePath(), std::ios::binary);
    // No state file means a clipboard nobody has used yet, which reads as an empty object.
    if (!in) return Json(JsonObject{});
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Unparsable text and JSON that is not an object both end at the throw below, so a damaged
    // state is reported rather than taken for an empty clipboard. Callers can therefore rely on
    // getting an object.
    try {
        Json value = host::parseControlJson(text);
        if (value.isObject()) return value;
    } catch (...) {
    }
    throw std::runtime_error(host::linuxPathError("Invalid simulated clipboard state", statePath(), 0));
}

void writeState(const Json& value) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    std::filesystem::create_directories(folder(), ec);
    // The process id and counter give each write its own temporary name. Renaming within the same
    // folder replaces the state in one step, so an interrupted write leaves the previous state in
    // place.
    const auto temp = folder() / (".state." + std::to_string(process()) + "." + std::to_string(counter++));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << host::serializeJson(&value);
        if (!out) throw std::runtime_error(host::linuxPathError("Cannot write the simulated clipboard", temp, errno));
    }
    std::filesystem::rename(temp, statePath(), ec);
    if (ec) throw std::runtime_error(host::linuxPathError("Cannot write the simulated clipboard", statePath(), ec.value()));
}

// Throws std::bad_variant_access when the value holds another type, so callers test or set nested
// members first; the state itself is an object by the time readState returns it.
JsonObject& object(Json& value) { return std::get<JsonObject>(value); }

// Falls back to 0, which is why a sequence, owner or window not yet recorded reads as 0.
std::uint64_t number(const Json& value, std::string_view key) {
    return static_cast<std::uint64_t>(host::jsonNumber(&host::jsonMember(&value, key), 0));
}

// Returns a copy, which a caller can extend and then store back; an absent or malformed list
// counts as empty.
JsonArray formatsOf(const Json& state) {
    const Json& formats = host::jsonMember(&state, "formats");
    return formats.isArray() ? std::get<JsonArray>(formats) : JsonArray{};
}

bool hasFormat(const Json& state, std::uint32_t format) {
    for (const Json& f : formatsOf(state))
        if (f.isNumber() && static_cast<std::uint32_t>(std::get<double>(f)) == format) return true;
    return false;
}

// Both ids must match: another thread of the same process does not count as the opener and cannot
// empty, set or close.
bool openedHere(const Json& state) {
    const Json& open = host::jsonMember(&state, "open");
    return open.isObject() && number(open, "process") == process() && number(open, "thread") == thread();
}

// Decrements a counting fault; true when one was taken.
bool takeFault(Json& state, std::string_view name) {
    // The count goes down only in the caller's copy of the state, so the caller has to write it
    // back when this returns true. With a count of 2, two calls fail and the third goes through.
    Json& faults = object(state)["faults"];
    if (!faults.isObject()) return false;
    Json& count = object(faults)[std::string(name)];
    if (!count.isNumber() || std::get<double>(count) < 1) return false;
    count = std::get<double>(count) - 1;
    return true;
}

// Folds ASCII letters only. The bytes of other characters in UTF-8 lie outside a to z and stay as
// they are, so names differing in the case of an accented letter remain distinct.
std::string upperAscii(std::u16string_view name) {
    std::string key = host::toUtf8(name);
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// The last sequence number this process told its listeners about.
std::atomic<std::uint64_t>& notifiedSequence() {
    static std::atomic<std::uint64_t> sequence{0};
    return sequence;
}

void notifyListeners(const Json& state) {
    // Recorded before looking for listeners, so the poll does not announce the same change again.
    notifiedSequence() = number(state, "sequence");
    const Json& listeners = host::jsonMember(&state, "listeners");
    if (!listeners.isArray()) return;
    for (const Json& l : std::get<JsonArray>(listeners))
        if (number(l, "process") == process())
            postSimulatedMessage(static_cast<WindowHandle>(number(l, "window")), kWmClipboardUpdate, 0, 0);
}

// Run while a simulated message loop waits: a change made by another process reaches this
// process's listeners.
void pollForForeignChanges() {
    try {
        Json state;
        {
            // The lock covers only the read; the comparison and the posting work on this copy.
            Locked lock;
            state = readState();
        }
        const std::uint64_t sequence = number(state, "sequence");
        if (sequence == notifiedSequence().load()) return;
        const Json& listeners = host::jsonMember(&state, "listeners");
        bool mine = false;
        if (listeners.isArray())
            for (const Json& l : std::get<JsonArray>(listeners)) mine = mine || number(l, "process") == process();
        // With no listener here the change is marked as seen.
        if (!mine) {
            notifiedSequence() = sequence;
            return;
        }
        const Json& open = host::jsonMember(&state, "open");
        // Returning without recording the sequence makes a later poll look again. If 4 was
        // announced last and another process reaches 7 before closing, listeners here get one
        // message for the three steps.
        if (open.isObject()) return;  // told when it is closed
        notifyListeners(state);
    } catch (...) {
    }
}

}  // namespace

Json readSimulatedClipboardState() {
    Locked lock;
    return readState();
}

// Replaces the whole set of faults. "open", "set" and "register" are counts used up by failing
// calls, while "lock" is an array of format ids whose reads fail until the faults are replaced.
void writeSimulatedClipboardFaults(const Json& faults) {
    Locked lock;
    Json state = readState();
    object(state)["faults"] = faults;
    writeState(state);
}

ClipboardSystemAccess linuxClipboardSystem() {
    // Installed here because a change made by another process posts nothing in this one; without
    // the poll, listeners would hear only of changes closed by their own process.
    setSimulatedWaitPoll(pollForForeignChanges);
    ClipboardSystemAccess a;
    a.open = [](WindowHandle owner) -> std::uint32_t {
        Locked lock;
        Json state = readState();
        const Json& open = host::jsonMember(&state, "open");
        // Tested before the holder, so a planned failure is used up even when another thread has
        // the clipboard open.
        if (takeFault(state, "open")) {
            writeState(state);
            return kErrorAccessDeniedCode;
        }
        // The thread that already holds the clipboard may open it again, which just replaces the
        // record. A holder that gave window 0 cannot be checked for being alive, so it keeps
        // others out until it closes.
        if (open.isObject() && !openedHere(state)) {
            // A holder whose process has ended no longer holds it.
            if (simulatedWindowExists(static_cast<WindowHandle>(number(open, "window"))) ||
                number(open, "window") == 0)
                return kErrorAccessDeniedCode;
        }
        Json record = JsonObject{};
        object(record)["process"] = Json(process());
        object(record)["thread"] = Json(thread());
        object(record)["window"] = Json(static_cast<double>(owner));
        object(state)["open"] = std::move(record);
        writeState(state);
        return 0;
    };
    a.close = [] {
        Json state;
        bool changed = false;
        {
            Locked lock;
            state = readState();
            if (!openedHere(state)) return false;
            object(state)["open"] = Json();
            // Opening and closing without a change leaves the sequence equal to the announced one,
            // and no message is sent. From 4, emptying and setting two formats gives 7, announced
            // once here rather than at each step.
            changed = number(state, "sequence") != notifiedSequence().load();
            writeState(state);
        }
        // Posted after the lock is released, from the copy of the state just written.
        if (changed) notifyListeners(state);
        return true;
    };
    a.empty = []() -> std::uint32_t {
        Locked lock;
        Json state = readState();
        if (!openedHere(state)) return kErrorClipboardNotOpen;
        for (const Json& f : formatsOf(state)) {
            std::error_code ec;
            std::filesystem::remove(dataPath(static_cast<std::uint32_t>(std::get<double>(f))), ec);
        }
        object(state)["formats"] = JsonArray{};
        // Ownership passes to the window named when opening, and stays with it after closing; it
        // is 0 if none was given.
        object(state)["owner"] = Json(static_cast<double>(number(host::jsonMember(&state, "open"), "window")));
        object(state)["sequence"] = Json(static_cast<double>(number(state, "sequence") + 1));
        writeState(state);
        return 0;
    };
    a.setData = [](std::uint32_t format, std::span<const std::uint8_t> bytes) -> std::uint32_t {
        Locked lock;
        Json state = readState();
        if (!openedHere(state)) return kErrorClipboardNotOpen;
        if (takeFault(state, "set")) {
            writeState(state);
            return 8;
        }
        // The data file is written before the state lists the format, so a failed write returns
        // without announcing a format that has no data.
        std::error_code ec;
        std::filesystem::create_directories(folder(), ec);
        {
            std::ofstream out(dataPath(format), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!out) return 8;
        }
        // Setting a format again replaces its data but keeps its place in the list; the sequence
        // rises either way.
        if (!hasFormat(state, format)) {
            JsonArray formats = formatsOf(state);
            formats.emplace_back(static_cast<double>(format));
            object(state)["formats"] = std::move(formats);
        }
        object(state)["sequence"] = Json(static_cast<double>(number(state, "sequence") + 1));
        writeState(state);
        return 0;
    };
    // The global block the system is handed, written in place as on Windows.
    a.setDataFilled = [set = a.setData](std::uint32_t format, std::size_t size,
                                        const std::function<void(std::uint8_t*)>& fill) -> std::uint32_t {
        // At least one byte is allocated so that fill gets a real pointer even for size 0; the
        // block is then cut back to the requested size before it is stored.
        std::vector<std::uint8_t> block(std::max<std::size_t>(size, 1));
        fill(block.data());
        block.resize(size);
        return set(format, block);
    };
    a.isFormatAvailable = [](std::uint32_t format) {
        Locked lock;
        return hasFormat(readState(), format);
    };
    a.registerFormat = [](std::u16string_view name) -> std::uint32_t {
        if (name.empty()) return 0;
        Locked lock;
        Json state = readState();
        if (takeFault(state, "register")) {
            writeState(state);
            return 0;
        }
        Json& registered = object(state)["registered"];
        if (!registered.isObject()) registered = JsonObject{};
        const std::string key = upperAscii(name);
        // Starting one below the first id makes an empty table yield 0xC000. The loop returns the
        // existing id for a name that differs only in ASCII case, and otherwise finds the highest
        // id in use.
        std::uint32_t highest = kFirstRegisteredFormat - 1;
        for (const auto& [existing, value] : object(registered)) {
            const auto n = static_cast<std::uint32_t>(host::jsonNumber(&value, 0));
            if (upperAscii(host::toWide(existing)) == key) return n;
            highest = std::max(highest, n);
        }
        // Ids end at 0xFFFF; once that one is taken, new names get 0, the same answer as for an
        // empty name.
        if (highest >= 0xFFFF) return 0;
        object(registered)[host::toUtf8(name)] = Json(highest + 1);
        writeState(state);
        return highest + 1;
    };
    a.dataSize = [](std::uint32_t format) -> std::optional<std::uint64_t> {
        Locked lock;
        if (!hasFormat(readState(), format)) return std::nullopt;
        std::error_code ec;
        const auto size = std::filesystem::file_size(dataPath(format), ec);
        if (ec) return std::nullopt;
        return size;
    };
    a.readData = [](std::uint32_t format, std::vector<std::uint8_t>& bytes) {
        Locked lock;
        const Json state = readState();
        // This fault is only read, not counted down, so reading the listed formats keeps failing.
        const Json& locks = host::jsonMember(&host::jsonMember(&state, "faults"), "lock");
        if (locks.isArray())
            for (const Json& f : std::get<JsonArray>(locks))
                if (f.isNumber() && static_cast<std::uint32_t>(std::get<double>(f)) == format) return false;
        std::ifstream in(dataPath(format), std::ios::binary);
        if (!in) return false;
        // One block of the data's size, as GlobalSize gives it: no growing copies of a large text.
        std::error_code ec;
        const auto size = std::filesystem::file_size(dataPath(format), ec);
        if (ec) return false;
        bytes.resize(static_cast<std::size_t>(size));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A short read counts as failure, though bytes has already been resized by then.
        return static_cast<std::uint64_t>(in.gcount()) == size;
    };
    a.sequenceNumber = []() -> std::uint32_t {
        Locked lock;
        return static_cast<std::uint32_t>(number(readState(), "sequence"));
    };
    a.owner = []() -> WindowHandle {
        Locked lock;
        return static_cast<WindowHandle>(number(readState(), "owner"));
    };
    a.openWindow = []() -> WindowHandle {
        Locked lock;
        const Json state = readState();
        return static_cast<WindowHandle>(number(host::jsonMember(&state, "open"), "window"));
    };
    a.addListener = [](WindowHandle window) {
        if (!simulatedWindowExists(window)) return false;
        Locked lock;
        Json state = readState();
        Json& listeners = object(state)["listeners"];
        if (!listeners.isArray()) listeners = JsonArray{};
        // A window can be registered once; a second attempt returns false and leaves the state
        // untouched.
        for (const Json& l : std::get<JsonArray>(listeners))
            if (number(l, "window") == window) return false;
        Json entry = JsonObject{};
        object(entry)["process"] = Json(process());
        object(entry)["window"] = Json(static_cast<double>(window));
        std::get<JsonArray>(listeners).push_back(std::move(entry));
        // Counts the present content as already announced, so a new listener is not told of
        // changes made before it registered.
        notifiedSequence() = number(state, "sequence");
        writeState(state);
        return true;
    };
    a.removeListener = [](WindowHandle window) {
        Locked lock;
        Json state = readState();
        Json& listeners = object(state)["listeners"];
        if (!listeners.isArray()) return false;
        const std::size_t removed = std::erase_if(std::get<JsonArray>(listeners),
                                                  [&](const Json& l) { return number(l, "window") == window; });
        writeState(state);
        // False tells the caller that the window was not registered.
        return removed != 0;
    };
    a.isWindow = simulatedWindowExists;
    a.windowProcess = simulatedWindowProcess;
    a.windowThread = simulatedWindowThread;
    a.currentProcess = process;
    a.currentThread = thread;
    a.dragQueryFile = dragQueryFileFromBlock;
    a.idListPath = [](std::span<const std::uint8_t> parent, std::span<const std::uint8_t> child) {
        return simulatedIdListPath(parent, child, u'/');
    };
    a.sleep = [](std::uint32_t milliseconds) { ::usleep(milliseconds * 1000); };
    return a;
}

ClipboardSystemAccess platformClipboardSystem() { return linuxClipboardSystem(); }

}  // namespace host::clipboard
