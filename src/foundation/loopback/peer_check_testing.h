// A small machine of processes and loopback connections for the owner checks' tests. Processes
// start and end by id, and an ended process's id may go to a new one; a connection is held by
// the process that made it until that process ends. The table it gives answers as the bindings
// do: the ends of a connection and the IPv4 connection table with owners (as Windows does), or
// with `peerQuestion` the one-connection question (as Linux does), and holds that tell an ended
// process from the one that took its id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "foundation/loopback/loopback_socket.h"

namespace host::testing {

class FakeProcessTable {
public:
    // Starts a process with an id no running process has.
    void start(std::uint32_t id);
    // Ends the process of that id; the connections it held have no owner from then on.
    void end(std::uint32_t id);
    // A new accepted connection whose other end the process of that id holds (none when no
    // process has the id).
    SocketValue connect(std::uint32_t id);
    // The process of that id holds the connection from now on (it was handed the descriptor).
    void hand(SocketValue socket, std::uint32_t id);
    // The table over this machine; it refers to this object, which must outlive it.
    LoopbackSocketAccess access(bool peerQuestion);
    // Reads of the connection table so far.
    std::size_t tableReads();
    // Runs at every table read and peer question before it answers, outside the machine's lock
    // (to slow a read, hold it at a gate, or end a process in the middle of a lookup).
    void onLookup(std::function<void()> hook);

private:
    bool runs(std::uint64_t generation);
    void lookedUp();

    std::mutex lock_;
    std::uint64_t generations_ = 0;
    std::map<std::uint32_t, std::uint64_t> running_;  // id to the generation that has it
    std::map<std::uint64_t, std::uint32_t> ids_;      // generation to its id, for the running ones
    std::map<SocketValue, std::uint64_t> holders_;    // connection to its holder's generation, 0 none
    SocketValue nextSocket_ = 1;
    std::size_t tableReads_ = 0;
    std::function<void()> hook_;
};

}  // namespace host::testing
