// libFuzzer target for what printing reads from outside. The first byte chooses (modulo 8: the
// listener's thread makes its runs slow, so it gets an eighth of them):
//   0-6   the client's print-v1 texts (records: 16-bit little-endian length, text) on a channel
//         with two jobs waiting, pumped after each: the host's texts must read back, each chunk
//         must carry the job's bytes at its offset, in order, and no read may pass a job's end;
//   7     the bytes the spooler's port monitor sends to the job listener (a fake socket table
//         hands them over in uneven pieces): the job must hold exactly those bytes, and its
//         digest must be their SHA-256 as OpenSSL computes it.
// Fuzz sources: print_channel.cpp print_action.cpp print_job_capture.cpp json.cpp text.cpp
// Fuzz sources: crypto/crypto.cpp crypto/linux/crypto_access.cpp event_log.cpp
// Fuzz sources: linux/event_log_linux.cpp protected_file.cpp linux/protected_file_linux.cpp data_dir.cpp
// Fuzz sources: linux/data_dir_linux.cpp linux/linux_root.cpp
// Fuzz sources: durable_move.cpp temp_leftovers.cpp
// Fuzz sources: peer_check_workers.cpp child_start.cpp time/clocks.cpp
// Fuzz sources: loopback/loopback_socket.cpp loopback/linux/loopback_socket_linux.cpp
// Fuzz sources: linux/process_start.cpp
// Fuzz sources: time/stoppable_pause.cpp named_mutex.cpp linux/lock_file_mutex.cpp
// Fuzz sources: hresult_check.cpp windows_error.cpp
// Fuzz sources: dpapi.cpp
// A run encodes and reads back kilobytes of chunks (milliseconds at -O0): 4 000 inputs in the
// short runs of scripts/test.
// Fuzz runs: 4/3
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/crypto/crypto.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "print/print_action.h"
#include "print/print_channel.h"
#include "print/print_job_capture.h"

namespace {

using namespace host;

constexpr char kSession[] = "s-1";

std::optional<Json> parse(std::string_view text) {
    try {
        return parseControlJson(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// A text the host sent, whose chunks may exceed the size bound of what the host reads.
std::optional<Json> readBack(std::string_view text) {
    try {
        JsonCursor cursor{text, 0};
        Json value;
        parseJsonValue(cursor, value, 0);
        if (cursor.position != text.size()) return std::nullopt;
        return value;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// OpenSSL's reading of a chunk's data (chunks may be longer than the host's own reader takes).
std::optional<std::vector<std::uint8_t>> base64Bytes(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    const std::size_t padding = (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The bytes of every job: byte i is i * 7 + 3.
const std::vector<std::uint8_t>& jobBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(4096);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return b;
    }();
    return bytes;
}

PrintJob memoryJob(const std::string& id, std::uint64_t size) {
    PrintJob job;
    job.jobId = id;
    job.sha256 = std::string(64, 'a');
    job.title = "Report \"Q3\"";
    job.size = size;
    job.read = [size](std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
        if (offset > size || length > size - offset) std::abort();
        std::memcpy(out, jobBytes().data() + offset, length);
        return true;
    };
    return job;
}

void channel(std::span<const std::uint8_t> script) {
    struct Sent {
        std::string job;
        std::uint64_t next = 0;
    } sent;
    std::uint64_t sizes[2] = {1100, 1300};
    PrintChannel c(
        kSession,
        [&](const std::string& text) {
            const auto message = readBack(text);
            if (!message) std::abort();
            const std::string type = jsonString(&jsonMember(&*message, "type"));
            if (type == "print.job") {
                sent = {jsonString(&jsonMember(&*message, "jobId")), 0};
            } else if (type == "print.chunk") {
                if (jsonString(&jsonMember(&*message, "jobId")) != sent.job) std::abort();
                if (jsonNumber(&jsonMember(&*message, "offset"), -1) != static_cast<double>(sent.next)) std::abort();
                const auto data = base64Bytes(jsonString(&jsonMember(&*message, "data")));
                if (!data || data->empty()) std::abort();
                if (sent.next + data->size() > jobBytes().size() ||
                    std::memcmp(data->data(), jobBytes().data() + sent.next, data->size()) != 0)
                    std::abort();
                sent.next += data->size();
            } else if (type == "print.end") {
                if (jsonString(&jsonMember(&*message, "jobId")) != sent.job) std::abort();
                if (sent.next != sizes[sent.job == "job2"]) std::abort();
            }
            return true;
        },
        [] { return PrintSetup::ready; }, [] {});
    c.appendJob(memoryJob("job1", sizes[0]));
    c.appendJob(memoryJob("job2", sizes[1]));
    std::size_t at = 0;
    while (at + 2 <= script.size()) {
        const std::size_t length = std::min<std::size_t>(script[at] | (script[at + 1] << 8), script.size() - at - 2);
        const std::string_view text(reinterpret_cast<const char*>(script.data() + at + 2), length);
        at += 2 + length;
        const auto message = parse(text);
        if (!message) continue;
        if (!c.handleMessage(*message)) break;
        c.pump();
    }
    c.close();
}

// The spooler's side of one loopback connection: the input, then the end of the stream.
struct FakeSpooler {
    static constexpr SocketValue kListener = 20;
    static constexpr SocketValue kConnection = 21;

    std::span<const std::uint8_t> input;
    std::mutex mutex;
    std::size_t offset = 0;
    bool accepted = false;
    std::atomic<bool> closed{false};

    LoopbackSocketAccess table() {
        LoopbackSocketAccess t;
        t.listen = [](std::uint16_t, int, std::uint32_t&) { return kListener; };
        t.localPort = [](SocketValue) { return std::uint16_t{9100}; };
        t.waitReadable = [this](SocketValue, std::uint32_t) {
            {
                std::lock_guard guard(mutex);
                if (!accepted) return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        };
        t.accept = [this](SocketValue) {
            std::lock_guard guard(mutex);
            accepted = true;
            return kConnection;
        };
        t.setReceiveTimeout = [](SocketValue, std::uint32_t) { return true; };
        t.receive = [this](SocketValue, void* buffer, std::size_t size) -> std::int64_t {
            std::lock_guard guard(mutex);
            const std::size_t piece = std::min({size, input.size() - offset, std::size_t{1} + offset % 251});
            std::memcpy(buffer, input.data() + offset, piece);
            offset += piece;
            return static_cast<std::int64_t>(piece);
        };
        t.send = [](SocketValue, const void*, std::size_t size) { return static_cast<std::int64_t>(size); };
        t.shutdownBoth = [](SocketValue) {};
        t.close = [this](SocketValue socket) {
            if (socket == kConnection) closed = true;
        };
        t.lastError = [] { return std::uint32_t{0}; };
        return t;
    }
};

// A job file in memory.
PrintFileAccess memoryFiles(std::vector<std::uint8_t>& file) {
    PrintFileAccess files;
    files.write = [&file](PrintFileHandle, const std::uint8_t* data, std::size_t size) {
        file.insert(file.end(), data, data + size);
        return true;
    };
    files.readAt = [&file](PrintFileHandle, std::uint64_t offset, std::uint8_t* out, std::size_t size) -> std::int64_t {
        if (offset > file.size()) return -1;
        const std::size_t n = std::min<std::size_t>(size, file.size() - offset);
        std::memcpy(out, file.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    files.closeJobFile = [](PrintFileHandle) {};
    return files;
}

void listener(std::span<const std::uint8_t> stream) {
    FakeSpooler spooler;
    spooler.input = stream;
    const LoopbackSocketAccess sockets = spooler.table();
    std::vector<std::uint8_t> file;
    const PrintFileAccess files = memoryFiles(file);
    auto budget = std::make_shared<PrintBudget>();
    std::optional<PrintJob> job;
    bool skipped = false;
    {
        PrintListener l(sockets, &sharedCryptoAccess());
        PrintListener::Access access;
        access.peerAllowed = [](SocketValue, LoopbackOwnerBatch*) { return true; };
        access.jobTitle = [] { return std::string("Report"); };
        access.createJobFile = [&] {
            return std::make_shared<PrintJobFile>(files, PrintFileHandle{1}, budget, sharedCryptoAccess());
        };
        if (l.start(access, [&](PrintJob j) { job = std::move(j); }, [&](const char*) { skipped = true; }, budget) == 0)
            std::abort();
        for (int i = 0; i < 10000 && !spooler.closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        l.stop();
    }
    if (!spooler.closed) std::abort();
    if (stream.empty()) {
        if (job) std::abort();
        return;
    }
    if (!job || skipped) std::abort();
    if (job->size != stream.size() || file.size() != stream.size() || job->title != "Report") std::abort();
    std::vector<std::uint8_t> back(stream.size());
    if (!job->read(0, back.data(), back.size()) || !std::equal(back.begin(), back.end(), stream.begin())) std::abort();
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(stream.data(), stream.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string expected;
    for (std::uint8_t b : digest) {
        expected += hex[b >> 4];
        expected += hex[b & 15];
    }
    if (job->sha256 != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static ScopedPrintActionSink quiet([](const PrintActionRecord&) {});
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 8 != 7) {
        channel(rest);
    } else {
        listener(rest);
    }
    return 0;
}
