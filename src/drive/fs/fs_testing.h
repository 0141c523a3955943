// Fakes for the file-system path: an in-memory pipe with blocking reads, and a drive client that
// answers the request table's drive channel messages from a Backend on its own thread, so the
// real table sits between a bridge and the client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_request_table.h"
#include "drive/drive_requests.h"
#include "drive/fs/fs_wire.h"

namespace host::drive::fs::testing {

class BytePipe {
public:
    // False once closed.
    bool write(const std::vector<std::uint8_t>& bytes);
    // Blocks until bytes arrive; 0 once closed and drained.
    std::size_t read(std::uint8_t* buffer, std::size_t capacity);
    void close();
    bool closed();
    wire::ReadFn reader() {
        return [this](std::uint8_t* buffer, std::size_t capacity) { return read(buffer, capacity); };
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::uint8_t> bytes_;
    bool closed_ = false;
};

// The client end of the drive channel in-process: the table's messages are decoded back into
// requests, handed to `drive` and answered as the client would.
class TableClient {
public:
    TableClient(Backend& drive, std::int64_t timeoutMs = kRequestTimeoutMs, WaitClock clock = steadyWaitClock());
    ~TableClient();
    Requests& table() { return *table_; }
    std::size_t requestsSeen();

private:
    void run();
    void answer(const std::string& text, const std::vector<std::uint8_t>& write);
    void respond(std::uint32_t id, Op op, Result result);

    Backend& drive_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, std::vector<std::uint8_t>>> queue_;
    bool stopping_ = false;
    std::size_t seen_ = 0;
    std::vector<std::thread> responders_;  // one per request, so held answers do not block others
    std::unique_ptr<Requests> table_;
    std::thread thread_;
};

// The drive channel's entry object for a Result entry.
std::string entryObjectText(const Entry& entry);

// The future's result, or the error "test: no answer" when it takes longer than ten seconds.
Result awaitResult(std::future<Result> f);

}  // namespace host::drive::fs::testing
