// The simulated WinFsp of the Linux build. Each mounted volume claims a drive letter by binding
// $ROOT/run/winfsp-<letter>.sock (its DOS device, the volume name, in winfsp-<letter>.volume
// beside it), and serves operation lines from any process that connects:
// one JSON object a line, {"id":N,"op":...}, answered by {"id":N,"status":S,...}. A "write"
// line is followed by "bytes" raw bytes; a "read" answer likewise. The lines are carried out on
// the volume's dispatcher threads, making the ShareFs callbacks that Windows' I/O would:
//   open      {"path","create","truncate","dir","file"}: GetSecurityByName, then Create or
//             Open, then Overwrite when "truncate"; answers "handle" and "info"
//   read      {"handle","offset","length"}          write {"handle","offset","bytes","toEnd","constrained"}
//   set-info  {"handle"} with "size", "allocation", "lastWrite" (a FILETIME) or "delete"
//   rename    {"handle","from","to","replace"}       list {"handle","marker","length"}
//   cleanup   {"handle","delete"}   close {"handle"}   flush {"handle"} (no handle: the volume)
//   volume    {}: GetVolumeInfo                      info {"handle"}: GetFileInfo
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drive/fs/share/dir_buffer_model.h"
#include "drive/fs/share/share_fs.h"
#include "drive/fs/share/winfsp_api.h"
#include "drive/fs/share_fs_rules.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/unix_socket_address.h"
#include "foundation/platform/thread_start.h"
#include "foundation/text/json.h"
#include "foundation/text/json_members.h"
#include "foundation/text/text.h"

namespace host::drive::fs {

namespace {

constexpr std::size_t kMaxLine = 65536;
// Bounds three things: the raw bytes of a "write", the length of a "read" and the buffer of a
// "list". Sizes under it fit the 32-bit lengths that the ShareFs calls take.
constexpr std::uint64_t kMaxBytes = 16 * 1024 * 1024;
// Programs served at once; one past it is closed unread (its program sees the volume go, as
// for any I/O the system cannot take).
constexpr std::size_t kMaxConnections = 64;
// A refused accept (no descriptor or memory left) is tried again after this, never at once:
// the connection waits in the backlog meanwhile.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// Shared by the acceptors of all volumes in the process, hence atomic. Interrupted or aborted
// accepts and the failure that ends an unmount are not counted.
std::atomic<std::uint64_t> refusedAccepts{0};

// Owns the descriptor: it closes when the last shared_ptr goes, whether that is the reader's or a
// queued line's, so an answer can never be sent to a reused descriptor number.
struct Connection {
    explicit Connection(int fd) : fd(fd) {}
    ~Connection() { ::close(fd); }
    bool send(const std::string& line, const std::vector<std::uint8_t>& bytes) {
        // Several dispatchers may answer the same program at once. The line and its raw bytes go
        // out under one lock, or another answer could land between them.
        std::lock_guard guard(writeLock);
        return sendAll(line.data(), line.size()) && sendAll(bytes.data(), bytes.size());
    }
    bool sendAll(const void* data, std::size_t size) {
        const auto* at = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            // MSG_NOSIGNAL turns a program that has gone into an error return; without it SIGPIPE
            // could end the process. A send may take only part of the data, so the loop goes on
            // from where it stopped.
            const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd;
    std::mutex writeLock;
};

// One operation on its way from a reader to a dispatcher. It holds the connection so that the
// answer can still be sent after the reader has left.
struct Work {
    std::shared_ptr<Connection> connection;
    Json message;
    std::vector<std::uint8_t> bytes;
};

// A program's connection as its reader holds it: the reader and the lines it queued own the
// connection, so that its descriptor closes as soon as both are done.
struct Reader {
    std::thread thread;
    // Set by the thread as it finishes, so that reapReaders can join it without waiting on a
    // program that is still connected.
    std::shared_ptr<std::atomic<bool>> done;
    // Weak, so that this list entry does not keep the descriptor open; the unmount locks it only
    // to shut the connection down.
    std::weak_ptr<Connection> connection;
};

// State of one volume, shared by its acceptor, readers and dispatchers. `lock` guards the queue,
// `stopping`, the readers and the handle table; `changed` wakes dispatchers and `acceptWake` the
// acceptor's retry wait. `fs` is borrowed and must outlive the threads.
struct Volume {
    ShareFs* fs = nullptr;
    std::u16string volumeName;
    std::u16string mountPoint;
    std::string socketPath;
    std::string devicePath;
    int listenFd = -1;
    std::thread acceptor;
    std::mutex lock;
    std::condition_variable changed;
    std::condition_variable acceptWake;
    std::deque<Work> queue;
    bool stopping = false;
    std::vector<std::thread> dispatchers;
    std::list<Reader> readers;  // under lock
    std::map<std::uint64_t, void*> handles;
    std::uint64_t nextHandle = 1;
};

Volume* volumeOf(void* fileSystem) { return static_cast<Volume*>(fileSystem); }

// Reads one line (without its newline); false at the end or past kMaxLine.
bool readLine(int fd, std::string& pending, std::string& line) {
    for (;;) {
        // One receive may bring several lines, or a line with the start of its raw bytes. What
        // follows the newline stays in `pending` for the next readLine or readBytes.
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        if (pending.size() > kMaxLine) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Takes what readLine already received first, then the rest from the socket. For a count of
// 3,000,000 with 60,000 bytes pending, it moves those 60,000 and has 2,940,000 left to receive.
bool readBytes(int fd, std::string& pending, std::uint64_t count, std::vector<std::uint8_t>& out) {
    out.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, pending.size())));
    pending.erase(0, out.size());
    while (out.size() < count) {
        // Asks for at most 1 MiB at a time and never for more than is left, so the start of the
        // next line is not swallowed into this payload.
        std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(count - out.size(), 1 << 20));
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return true;
}

// Turns one program's byte stream into queued work. The end of the stream, a line that does not
// parse, a short payload or the unmount ends the loop and shuts the connection down. Lines are
// queued in order, but several dispatchers may finish them in another order, which is why answers
// carry the "id".
void readConnection(Volume* volume, std::shared_ptr<Connection> connection, std::shared_ptr<std::atomic<bool>> done) {
    // A destructor sets the flag on each way out. Being the first local, it is destroyed last,
    // after the queue lock has been released.
    struct Done {
        std::atomic<bool>& done;
        ~Done() { done = true; }
    } markDone{*done};
    std::string pending;
    std::string line;
    while (readLine(connection->fd, pending, line)) {
        Work work;
        work.connection = connection;
        try {
            work.message = parseControlJson(line);
        } catch (const std::exception&) {
            break;
        }
        const std::uint64_t bytes = jsonMemberBoundedInteger(work.message, "bytes", static_cast<double>(kMaxBytes));
        // The payload has to be taken off the stream before the next readLine, which would
        // otherwise read raw bytes as JSON.
        if (jsonString(&jsonMember(&work.message, "op")) == "write" &&
            !readBytes(connection->fd, pending, bytes, work.bytes))
            break;
        {
            std::lock_guard guard(volume->lock);
            // Tested under the same lock that the unmount sets it under, so no line is queued
            // after a stop has been seen.
            if (volume->stopping) break;
            volume->queue.push_back(std::move(work));
        }
        volume->changed.notify_one();
    }
    ::shutdown(connection->fd, SHUT_RDWR);
}

// Joins the readers whose programs have gone (lock held): each has left every lock it takes.
void reapReaders(Volume& volume) {
    for (auto it = volume.readers.begin(); it != volume.readers.end();) {
        // The flag is set at the very end of the thread, so the join is short and cannot deadlock,
        // although the volume's lock is held here.
        if (it->done->load()) {
            it->thread.join();
            it = volume.readers.erase(it);
        } else {
            ++it;
        }
    }
}

// Gives each program a reader thread of its own until the unmount. Finished readers are joined
// only when another program connects or at the unmount, so a few may linger in the list meanwhile.
void acceptConnections(Volume* volume) {
    for (;;) {
        const int fd = ::accept4(volume->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory for now, or the unmount: the volume goes on serving
            // until the unmount, and the program waiting is taken once the system can.
            std::unique_lock guard(volume->lock);
            // The unmount shuts the listening socket down after setting `stopping`, so a failed
            // accept with the flag set is the signal to leave.
            if (volume->stopping) return;
            refusedAccepts.fetch_add(1);
            // The wait releases the lock, so readers and dispatchers go on working; the unmount
            // cuts it short through `acceptWake`.
            volume->acceptWake.wait_for(guard, kAcceptRetry, [volume] { return volume->stopping; });
            if (volume->stopping) return;
            continue;
        }
        // From here the descriptor has an owner, so each `return` or `continue` below closes it
        // without further code.
        auto connection = std::make_shared<Connection>(fd);
        std::lock_guard guard(volume->lock);
        if (volume->stopping) return;
        // Reaping comes before the count, so that programs already gone do not use up places.
        reapReaders(*volume);
        if (volume->readers.size() >= kMaxConnections) continue;
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            // The thread may run before its entry is in the list. That does no harm, as the lock
            // held here keeps the unmount from looking at the list in between.
            std::thread reader = startThread(ThreadRole::fsVolumeConnection, readConnection, volume, connection, done);
            volume->readers.push_back({std::move(reader), std::move(done), connection});
        } catch (const std::exception&) {
            // That program alone is refused: its connection closes here.
        }
    }
}

std::string infoJson(const winfsp::FileInfo& info) {
    return "{\"attributes\":" + std::to_string(info.FileAttributes) + ",\"size\":" + std::to_string(info.FileSize) +
           ",\"allocation\":" + std::to_string(info.AllocationSize) + ",\"lastWrite\":" +
           std::to_string(info.LastWriteTime) + ",\"index\":" + std::to_string(info.IndexNumber) + "}";
}

// The bound is 2^53 - 1, up to which a double holds every whole number exactly.
std::uint64_t member(const Json& message, const char* name) {
    return static_cast<std::uint64_t>(jsonMemberBoundedInteger(message, name, 9007199254740991.0));
}

// Looks up the number a program sent; null when it was never given out or is already closed. The
// lock covers the lookup only, not the later use of the pointer.
void* handleOf(Volume* volume, const Json& message) {
    std::lock_guard guard(volume->lock);
    auto found = volume->handles.find(member(message, "handle"));
    return found == volume->handles.end() ? nullptr : found->second;
}

// Carries out one line; the answer's members after "id" and "status".
std::uint32_t carryOut(Volume* volume, const Work& work, std::string& extra, std::vector<std::uint8_t>& bytes) {
    ShareFs& fs = *volume->fs;
    const Json& m = work.message;
    const std::string op = jsonString(&jsonMember(&m, "op"));
    const std::u16string path = toWide(jsonString(&jsonMember(&m, "path")));
    winfsp::FileInfo info{};
    if (op == "volume") {
        winfsp::VolumeInfo volumeInfo{};
        const std::uint32_t status = fs.getVolumeInfo(&volumeInfo);
        // The label's length counts bytes, and a UTF-16 unit has two: 18 bytes make 9 characters.
        extra = ",\"total\":" + std::to_string(volumeInfo.TotalSize) + ",\"free\":" +
                std::to_string(volumeInfo.FreeSize) + ",\"label\":" +
                jsonQuote(toUtf8(std::u16string(volumeInfo.VolumeLabel, volumeInfo.VolumeLabelLength / 2)));
        return status;
    }
    if (op == "open") {
        std::uint32_t options = 0;
        if (jsonBool(&jsonMember(&m, "dir"), false)) options |= kFileDirectoryFile;
        if (jsonBool(&jsonMember(&m, "file"), false)) options |= kFileNonDirectoryFile;
        std::uint32_t attributes = 0;
        std::size_t descriptorSize = 0;
        // Asks for the attributes and the descriptor's size only, with no buffer. An overflow
        // status therefore still means that the path exists, and it counts as success below.
        std::uint32_t status = fs.getSecurityByName(path.c_str(), &attributes, nullptr, &descriptorSize);
        if (status == status::kBufferOverflow) status = status::kSuccess;
        void* handle = nullptr;
        // "create" acts only where the name is missing; an existing file is opened, and is emptied
        // only if "truncate" is asked too.
        if (status == status::kObjectNameNotFound && jsonBool(&jsonMember(&m, "create"), false)) {
            status = fs.create(path.c_str(), options, &handle, &info);
        } else if (status == status::kSuccess) {
            status = fs.open(path.c_str(), options, &handle, &info);
            if (status == status::kSuccess && jsonBool(&jsonMember(&m, "truncate"), false)) {
                status = fs.overwrite(handle, &info);
                // The open succeeded but the truncation did not. The handle is cleaned up and
                // closed here, because the program never gets a number to close it with.
                if (status != status::kSuccess) {
                    fs.cleanup(handle, 0);
                    fs.close(handle);
                    handle = nullptr;
                }
            }
        }
        // Covers a missing name without "create", a refused create or open, and the failed
        // truncation above.
        if (handle == nullptr) return status;
        std::uint64_t id = 0;
        {
            std::lock_guard guard(volume->lock);
            // Numbers start at 1 and are not reused within a volume, so a late line with a closed
            // handle cannot reach a newer file.
            id = volume->nextHandle++;
            volume->handles[id] = handle;
        }
        extra = ",\"handle\":" + std::to_string(id) + ",\"info\":" + infoJson(info);
        return status;
    }
    // Must come before the handle lookup, which would refuse a flush of the whole volume as an
    // invalid parameter.
    if (op == "flush" && !jsonHasMember(m, "handle")) return fs.flush(nullptr, &info);
    void* handle = handleOf(volume, m);
    if (handle == nullptr) return status::kInvalidParameter;
    if (op == "read") {
        // The buffer is sized before the call and cut to the count read after it, so "bytes" in
        // the answer matches the raw bytes that follow. Asking for 4096 with 100 left in the file
        // gives "bytes":100.
        bytes.resize(std::min<std::uint64_t>(member(m, "length"), kMaxBytes));
        std::uint32_t n = 0;
        const std::uint32_t status =
            fs.read(handle, bytes.data(), member(m, "offset"), static_cast<std::uint32_t>(bytes.size()), &n);
        bytes.resize(n);
        extra = ",\"bytes\":" + std::to_string(n);
        return status;
    }
    if (op == "write") {
        std::uint32_t n = 0;
        const std::uint32_t status = fs.write(handle, work.bytes.data(), member(m, "offset"),
                                              static_cast<std::uint32_t>(work.bytes.size()),
                                              jsonBool(&jsonMember(&m, "toEnd"), false),
                                              jsonBool(&jsonMember(&m, "constrained"), false), &n, &info);
        extra = ",\"written\":" + std::to_string(n) + ",\"info\":" + infoJson(info);
        return status;
    }
    if (op == "info") {
        const std::uint32_t status = fs.getFileInfo(handle, &info);
        extra = ",\"info\":" + infoJson(info);
        return status;
    }
    // Only the first member found, in the order tested, is applied: a line with both "size" and
    // "delete" changes the size alone. With "delete", or with none of them, "info" is answered as
    // zeros.
    if (op == "set-info") {
        std::uint32_t status = status::kSuccess;
        if (jsonHasMember(m, "size"))
            status = fs.setFileSize(handle, member(m, "size"), false, &info);
        else if (jsonHasMember(m, "allocation"))
            status = fs.setFileSize(handle, member(m, "allocation"), true, &info);
        else if (jsonHasMember(m, "lastWrite"))
            status = fs.setBasicInfo(handle, member(m, "lastWrite"), &info);
        else if (jsonHasMember(m, "delete"))
            status = fs.setDelete(handle, jsonBool(&jsonMember(&m, "delete"), false));
        extra = ",\"info\":" + infoJson(info);
        return status;
    }
    if (op == "rename") {
        const std::u16string from = toWide(jsonString(&jsonMember(&m, "from")));
        const std::u16string to = toWide(jsonString(&jsonMember(&m, "to")));
        return fs.rename(handle, from.c_str(), to.c_str(), jsonBool(&jsonMember(&m, "replace"), false));
    }
    if (op == "list") {
        const std::string marker = jsonString(&jsonMember(&m, "marker"));
        const std::u16string wideMarker = toWide(marker);
        // At least 1024 bytes, whatever length was asked, and at most kMaxBytes.
        std::vector<std::uint8_t> buffer(std::clamp<std::uint64_t>(member(m, "length"), 1024, kMaxBytes));
        std::uint32_t n = 0;
        // Without a marker the listing starts from the beginning. An absent marker is passed as
        // null, which is distinct from an empty one.
        const std::uint32_t status = fs.readDirectory(handle, jsonHasMember(m, "marker") ? wideMarker.c_str() : nullptr,
                                                      buffer.data(), static_cast<std::uint32_t>(buffer.size()), &n);
        std::string entries;
        bool ended = false;
        std::size_t at = 0;
        // Walks the records that dirbuffer::add packs: a 16-bit size, the rest of the fixed part,
        // then the name without a terminator. At least two bytes must remain for a size to be
        // read.
        while (at + 2 <= n) {
            std::uint16_t size = 0;
            std::memcpy(&size, buffer.data() + at, 2);
            if (size == 0) {
                // Only the closing record sets this. A buffer that filled up first leaves "ended"
                // false, telling the program to ask again with a marker.
                ended = true;
                break;
            }
            // A record shorter than its fixed part, or running past the bytes filled, ends the
            // walk before anything outside them is copied.
            if (size < sizeof(winfsp::DirInfo) || at + size > n) break;
            winfsp::DirInfo record{};
            std::memcpy(&record, buffer.data() + at, sizeof record);
            // The name is whatever follows the fixed part, so its length comes from the record's
            // size, two bytes to a character.
            std::u16string name((size - sizeof record) / 2, u'\0');
            std::memcpy(name.data(), buffer.data() + at + sizeof record, name.size() * 2);
            if (!entries.empty()) entries += ",";
            entries += "{\"name\":" + jsonQuote(toUtf8(name)) + ",\"info\":" + infoJson(record.Info) + "}";
            // Steps over the padding: a record of 110 bytes puts the next one 112 bytes further
            // on.
            at += (size + 7u) / 8u * 8u;
        }
        extra = ",\"entries\":[" + entries + "],\"ended\":" + (ended ? "true" : "false");
        return status;
    }
    if (op == "cleanup") {
        // The handle stays in the table after a cleanup; "close" is what removes it.
        fs.cleanup(handle, jsonBool(&jsonMember(&m, "delete"), false) ? kCleanupDelete : 0);
        return status::kSuccess;
    }
    if (op == "close") {
        {
            std::lock_guard guard(volume->lock);
            // The number is dropped before the handle is closed, so a lookup made after this finds
            // nothing instead of a closed handle.
            volume->handles.erase(member(m, "handle"));
        }
        fs.close(handle);
        return status::kSuccess;
    }
    if (op == "flush") return fs.flush(handle, &info);
    // Reached by an unknown operation with a valid handle; without one it has already been
    // answered as an invalid parameter.
    return status::kNotSupported;
}

// Body of each dispatcher thread: takes the oldest line, carries it out without the lock so that a
// slow operation does not hold up the others, then answers.
void dispatch(Volume* volume) {
    for (;;) {
        Work work;
        {
            std::unique_lock guard(volume->lock);
            volume->changed.wait(guard, [&] { return volume->stopping || !volume->queue.empty(); });
            // A stop wins over waiting work: lines still queued are dropped unanswered.
            if (volume->stopping) return;
            work = std::move(volume->queue.front());
            volume->queue.pop_front();
        }
        std::string extra;
        std::vector<std::uint8_t> bytes;
        // The answer when carryOut throws. One bad line then costs an error status, not the
        // thread.
        std::uint32_t status = status::kUnexpectedNetworkError;
        try {
            status = carryOut(volume, work, extra, bytes);
        } catch (const std::exception&) {
            // Members or bytes already filled in before the exception would not fit the error
            // status, so they are discarded.
            extra.clear();
            bytes.clear();
        }
        const std::string line = "{\"id\":" + std::to_string(member(work.message, "id")) +
                                 ",\"status\":" + std::to_string(status) + extra + "}\n";
        // The result is not looked at: if the program has gone, its reader notices and ends.
        work.connection->send(line, bytes);
    }
}

// Claims the first free letter from D by binding its socket.
std::uint32_t claimLetter(Volume* volume) {
    std::error_code ignored;
    std::filesystem::create_directories(linuxRunDir(), ignored);
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        const std::string path = linuxRunFile(std::string("winfsp-") + letter + ".sock").string();
        const std::optional<UnixSocketAddress> address = UnixSocketAddress::of(path);
        if (!address) return status::kNotSupported;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return status::kNotSupported;
        // A socket file that already stands makes bind fail, which is how a taken letter is
        // noticed: with winfsp-D.sock present the next try is E.
        if (::bind(fd, address->get(), address->size()) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            continue;
        }
        volume->listenFd = fd;
        volume->socketPath = path;
        volume->mountPoint = std::u16string(1, static_cast<char16_t>(letter)) + u":";
        // The drive letter's DOS device, which other processes resolve (QueryDosDeviceW).
        volume->devicePath = linuxRunFile(std::string("winfsp-") + letter + ".volume").string();
        {
            std::ofstream device(volume->devicePath, std::ios::trunc);
            // Uses the name that create() built. The scope closes the file, and so writes it out,
            // before the mount is reported.
            device << toUtf8(volume->volumeName);
        }
        return status::kSuccess;
    }
    return kStatusNoDriveLetter;
}

}  // namespace

// Fills the table with the simulated calls. A volume is created first and deleted last;
// removeMountPoint and stopDispatcher must both have run before deleteFileSystem, since destroying
// a thread object that is still joinable ends the process.
WinFspApi simulatedWinFspApi() {
    WinFspApi api;
    api.create = [](const winfsp::VolumeParams& params, ShareFs& fs, void*& fileSystem) -> std::uint32_t {
        auto volume = std::make_unique<Volume>();
        volume->fs = &fs;
        const std::u16string prefix(params.Prefix);
        // Keeps what follows the last backslash: a prefix of \server\abc gives
        // \Device\Volume{abc}. Without a backslash rfind returns npos, npos + 1 wraps to 0, and
        // the whole prefix is used.
        volume->volumeName = u"\\Device\\Volume{" + prefix.substr(prefix.rfind(u'\\') + 1) + u"}";
        // Ownership passes to the caller as an untyped pointer until deleteFileSystem takes it
        // back.
        fileSystem = volume.release();
        return status::kSuccess;
    };
    api.startDispatcher = [](void* fileSystem, std::uint32_t threads) -> std::uint32_t {
        Volume* volume = volumeOf(fileSystem);
        try {
            // A request for 0 threads still starts one, as otherwise no line would ever be
            // answered.
            for (std::uint32_t i = 0; i < std::max<std::uint32_t>(threads, 1); ++i) {
                // Comes before the thread starts: if push_back threw with a running thread in
                // hand, destroying that thread would end the process.
                roomForOneMore(volume->dispatchers);
                volume->dispatchers.push_back(startThread(ThreadRole::fsVolumeDispatch, dispatch, volume));
            }
        } catch (const std::exception&) {
            // The mount fails as WinFsp's does without resources, and leaves no dispatcher.
            {
                std::lock_guard guard(volume->lock);
                volume->stopping = true;
            }
            volume->changed.notify_all();
            for (auto& dispatcher : volume->dispatchers) dispatcher.join();
            volume->dispatchers.clear();
            std::lock_guard guard(volume->lock);
            // Cleared only after the joins, so that each dispatcher has seen it; a later start
            // would otherwise leave at once.
            volume->stopping = false;
            return status::kInsufficientResources;
        }
        return status::kSuccess;
    };
    api.setMountPoint = [](void* fileSystem, const std::u16string& point) -> std::uint32_t {
        // Only the request for any free letter is served; a particular letter is refused.
        if (point != u"*:") return status::kInvalidParameter;
        Volume* volume = volumeOf(fileSystem);
        const std::uint32_t claimed = claimLetter(volume);
        if (claimed != status::kSuccess) return claimed;
        try {
            // Started last, since the acceptor reads the listening descriptor that claimLetter has
            // just set.
            volume->acceptor = startThread(ThreadRole::fsVolumeAccept, acceptConnections, volume);
        } catch (const std::exception&) {
            // The letter is given back: nothing serves it.
            ::unlink(volume->devicePath.c_str());
            ::unlink(volume->socketPath.c_str());
            ::close(volume->listenFd);
            // Marks the volume as not mounted, so a later removeMountPoint does nothing.
            volume->listenFd = -1;
            return status::kInsufficientResources;
        }
        return status::kSuccess;
    };
    api.mountPoint = [](void* fileSystem) { return volumeOf(fileSystem)->mountPoint; };
    api.volumeName = [](void* fileSystem) { return volumeOf(fileSystem)->volumeName; };
    api.removeMountPoint = [](void* fileSystem) {
        Volume* volume = volumeOf(fileSystem);
        // Never mounted, or already removed: a second call is harmless.
        if (volume->listenFd < 0) return;
        ::unlink(volume->devicePath.c_str());
        ::unlink(volume->socketPath.c_str());
        {
            std::lock_guard guard(volume->lock);
            volume->stopping = true;
            // A reader may be blocked in recv, where `stopping` alone would not reach it; shutting
            // its connection down makes recv return.
            for (const Reader& reader : volume->readers)
                if (const std::shared_ptr<Connection> connection = reader.connection.lock())
                    ::shutdown(connection->fd, SHUT_RDWR);
        }
        volume->acceptWake.notify_all();
        ::shutdown(volume->listenFd, SHUT_RDWR);
        // The acceptor is the only thread that adds readers, so once it is joined the list below
        // is complete.
        if (volume->acceptor.joinable()) volume->acceptor.join();
        std::list<Reader> readers;
        {
            std::lock_guard guard(volume->lock);
            // Taken out under the lock but joined without it: a reader may still need that lock to
            // see `stopping`, and joining it while holding the lock would deadlock.
            readers.swap(volume->readers);
        }
        for (Reader& reader : readers) reader.thread.join();
        ::close(volume->listenFd);
        volume->listenFd = -1;
        // `stopping` is shared with the dispatchers, so they leave now too; stopDispatcher still
        // has to join them.
        volume->changed.notify_all();
    };
    api.stopDispatcher = [](void* fileSystem) {
        Volume* volume = volumeOf(fileSystem);
        {
            std::lock_guard guard(volume->lock);
            volume->stopping = true;
        }
        volume->changed.notify_all();
        // Waits for operations already under way, so no ShareFs call from a dispatcher is running
        // once this returns.
        for (auto& dispatcher : volume->dispatchers) dispatcher.join();
        volume->dispatchers.clear();
    };
    api.deleteFileSystem = [](void* fileSystem) { delete volumeOf(fileSystem); };
    // The same packing that the "list" operation unpacks, so the two must change together.
    api.addDirInfo = dirbuffer::add;
    // The simulated machine keeps access lists as text: the descriptor is the SDDL itself.
    api.securityDescriptorFromSddl = [](const std::u16string& sddl) {
        const std::string text = toUtf8(sddl);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    return api;
}

std::uint64_t simulatedVolumeRefusedAccepts() { return refusedAccepts.load(); }

std::u16string simulatedDosDeviceTarget(char16_t letter) {
    // The same range that claimLetter tries; other letters never have a device file.
    if (letter < u'D' || letter > u'Z') return {};
    std::ifstream device(linuxRunFile(std::string("winfsp-") + static_cast<char>(letter) + ".volume"));
    const std::string target((std::istreambuf_iterator<char>(device)), {});
    try {
        return toWide(target);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace host::drive::fs
