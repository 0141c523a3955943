// What the clipboard worker's full message queue cut short, and what is still owed for it. Two
// ids, each with its own rule; the worker reads and writes all of it under its stateLock_.
//
// The overrun transfer: the active transfer whose sender went past its window. The pipe thread
// names it at the overrun (overran); from then on its content is dropped on arrival. The window
// thread owes its sender one answer and gives it (takeOverrunAnswer), or lets the debt go once
// that transfer is no longer the active one (overrunAnswerOwed). The pipe thread forgets the id
// when the client starts a request under it again after the answer went (admit); the id window
// refuses such a retry while the id is recent.
//
// The busy request: one the pipe thread answered "clipboard_busy" because the queue was full
// (answeredBusy). Its content is dropped on arrival until the client starts a request under that
// id again, its retry, when the pipe thread forgets it (admit). Its start may already have left
// the queue when it was answered: the window thread never begins a start of that id taken from
// the queue before the answer (startAnsweredBusy), while later ones are retries. That rule
// outlives the first and ends only when another request is answered busy. So that both threads
// agree on "before", the window thread numbers the messages it takes from the queue (dequeued).
#pragma once

#include <cstdint>
#include <string>

namespace host {

class QueueOverflow {
public:
    // Pipe thread, a message of `requestId` arriving: false when it is dropped (content of a
    // request cut short). `content`: it is content of a transfer; `starts`: it starts a request.
    bool admit(const std::string& requestId, bool content, bool starts) {
        if (requestId.empty() || (requestId != overrun_.id && requestId != busy_.id)) return true;
        if (content) return false;
        if (starts && requestId == busy_.id) busy_.id.clear();
        if (starts && requestId == overrun_.id && !overrun_.answerOwed) overrun_.id.clear();
        return true;
    }

    // Pipe thread: the active transfer `transferId` overran the queue; its sender is owed an
    // answer.
    void overran(const std::string& transferId) {
        overrun_.id = transferId;
        overrun_.answerOwed = true;
    }

    // Pipe thread: `requestId` was answered busy.
    void answeredBusy(const std::string& requestId) {
        busy_.id = requestId;
        busy_.startId = requestId;
        busy_.answeredAt = dequeued_;
    }

    // Window thread: a message left the queue to be dispatched.
    void dequeued() { dispatching_ = dequeued_++; }

    // Window thread: whether the start being dispatched, of `requestId`, left the queue before
    // its request was answered busy (it is then never begun).
    bool startAnsweredBusy(const std::string& requestId) const {
        return requestId == busy_.startId && dispatching_ < busy_.answeredAt;
    }

    // Window thread: whether the overrun answer is still owed to the active transfer `activeId`;
    // the debt goes once the overrun transfer is no longer the active one.
    bool overrunAnswerOwed(const std::string& activeId) {
        if (!overrun_.answerOwed) return false;
        if (activeId.empty() || activeId != overrun_.id) {
            overrun_.answerOwed = false;
            return false;
        }
        return true;
    }

    // Window thread: takes the overrun answer owed to `requestId`; false when none is.
    bool takeOverrunAnswer(const std::string& requestId) {
        if (!overrun_.answerOwed || requestId.empty() || requestId != overrun_.id) return false;
        overrun_.answerOwed = false;
        return true;
    }

private:
    struct Overrun {
        std::string id;           // set by the pipe thread at the overrun, cleared by it at a retry
        bool answerOwed = false;  // set with it, cleared by the window thread
    } overrun_;
    struct Busy {
        std::string id;               // set by the pipe thread, cleared by it at the retry
        std::string startId;          // set with it, replaced only by the next one
        std::uint64_t answeredAt = 0;  // the messages taken from the queue before the answer
    } busy_;
    std::uint64_t dequeued_ = 0;     // messages taken from the queue so far (window thread)
    std::uint64_t dispatching_ = 0;  // the number of the one being dispatched (window thread)
};

}  // namespace host
