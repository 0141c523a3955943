#include "host/bridge/session/worker_control_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace host {
namespace {

std::vector<std::string> takeAll(WorkerControlQueue& queue) {
    std::vector<std::string> texts;
    while (queue.size() > 0) {
        texts.push_back(queue.take().value_or("<closed>"));
        queue.written();
    }
    return texts;
}

// What waits for the worker, written as the worker reads it (members in key order).
TEST(WorkerControlQueue, OnlyNeighbouringMovesOfOneKindMerge) {
    struct Case {
        const char* name;
        std::vector<const char*> pushed;
        std::vector<const char*> written;
    };
    const Case cases[] = {
        {"absolute moves keep the last position",
         {R"({"type":"input","event":"move","x":0.1,"y":0.2})", R"({"type":"input","event":"move","x":0.3,"y":0.4})",
          R"({"type":"input","event":"move","x":0.5,"y":0.6})"},
         {R"({"event":"move","type":"input","x":0.5,"y":0.6})"}},
        {"relative moves add up",
         {R"({"type":"input","event":"moveRelative","dx":3,"dy":4})",
          R"({"type":"input","event":"moveRelative","dx":5,"dy":-9})"},
         {R"({"dx":8,"dy":-5,"event":"moveRelative","type":"input"})"}},
        {"relative moves that cancel out stay apart",
         {R"({"type":"input","event":"moveRelative","dx":3,"dy":4})",
          R"({"type":"input","event":"moveRelative","dx":-3,"dy":-4})"},
         {R"({"dx":3,"dy":4,"event":"moveRelative","type":"input"})",
          R"({"dx":-3,"dy":-4,"event":"moveRelative","type":"input"})"}},
        {"relative moves beyond one step stay apart",
         {R"({"type":"input","event":"moveRelative","dx":16000,"dy":0})",
          R"({"type":"input","event":"moveRelative","dx":400,"dy":0})",
          R"({"type":"input","event":"moveRelative","dx":0,"dy":-16384})"},
         {R"({"dx":16000,"dy":0,"event":"moveRelative","type":"input"})",
          R"({"dx":400,"dy":-16384,"event":"moveRelative","type":"input"})"}},
        {"moves of the other kind, or with a key, button, wheel or text between, stay apart",
         {R"({"type":"input","event":"move","x":0.1,"y":0.1})",
          R"({"type":"input","event":"moveRelative","dx":1,"dy":1})",
          R"({"type":"input","event":"move","x":0.2,"y":0.2})",
          R"({"type":"input","event":"key","vk":65,"scan":30,"down":true,"extended":false})",
          R"({"type":"input","event":"move","x":0.3,"y":0.3})",
          R"({"type":"input","event":"button","button":"left","down":true})",
          R"({"type":"input","event":"move","x":0.4,"y":0.4})",
          R"({"type":"input","event":"wheel","delta":120})",
          R"({"type":"input","event":"moveRelative","dx":1,"dy":1})",
          R"({"type":"input","event":"text","text":"a"})",
          R"({"type":"input","event":"moveRelative","dx":1,"dy":1})"},
         {R"({"event":"move","type":"input","x":0.1,"y":0.1})",
          R"({"dx":1,"dy":1,"event":"moveRelative","type":"input"})",
          R"({"event":"move","type":"input","x":0.2,"y":0.2})",
          R"({"down":true,"event":"key","extended":false,"scan":30,"type":"input","vk":65})",
          R"({"event":"move","type":"input","x":0.3,"y":0.3})",
          R"({"button":"left","down":true,"event":"button","type":"input"})",
          R"({"event":"move","type":"input","x":0.4,"y":0.4})",
          R"({"delta":120,"event":"wheel","type":"input"})",
          R"({"dx":1,"dy":1,"event":"moveRelative","type":"input"})",
          R"({"event":"text","text":"a","type":"input"})",
          R"({"dx":1,"dy":1,"event":"moveRelative","type":"input"})"}},
        {"keys, buttons, wheel steps, text and touch never merge",
         {R"({"type":"input","event":"key","vk":65,"scan":30,"down":true,"extended":false})",
          R"({"type":"input","event":"key","vk":65,"scan":30,"down":true,"extended":false})",
          R"({"type":"input","event":"wheel","delta":120})", R"({"type":"input","event":"wheel","delta":120})",
          R"({"type":"input","event":"text","text":"a"})", R"({"type":"input","event":"text","text":"a"})",
          R"({"type":"input","event":"touch","contacts":[]})", R"({"type":"input","event":"touch","contacts":[]})"},
         {R"({"down":true,"event":"key","extended":false,"scan":30,"type":"input","vk":65})",
          R"({"down":true,"event":"key","extended":false,"scan":30,"type":"input","vk":65})",
          R"({"delta":120,"event":"wheel","type":"input"})", R"({"delta":120,"event":"wheel","type":"input"})",
          R"({"event":"text","text":"a","type":"input"})", R"({"event":"text","text":"a","type":"input"})",
          R"({"contacts":[],"event":"touch","type":"input"})", R"({"contacts":[],"event":"touch","type":"input"})"}},
        {"a latency sample or another target keeps its move",
         {R"({"type":"input","event":"move","x":0.1,"y":0.1})",
          R"({"type":"input","event":"move","x":0.2,"y":0.2,"sample":7,"latencyReceivedUs":9})",
          R"({"type":"input","event":"move","x":0.3,"y":0.3})",
          R"({"type":"input","event":"move","x":0.4,"y":0.4,"track":"1","epoch":2})",
          R"({"type":"input","event":"move","x":0.5,"y":0.5,"track":"1","epoch":2})",
          R"({"type":"input","event":"move","x":0.6,"y":0.6,"track":"0","epoch":2})"},
         {R"({"event":"move","type":"input","x":0.1,"y":0.1})",
          R"({"event":"move","latencyReceivedUs":9,"sample":7,"type":"input","x":0.2,"y":0.2})",
          R"({"event":"move","type":"input","x":0.3,"y":0.3})",
          R"({"epoch":2,"event":"move","track":"1","type":"input","x":0.5,"y":0.5})",
          R"({"epoch":2,"event":"move","track":"0","type":"input","x":0.6,"y":0.6})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerControlQueue queue;
        queue.open("s1");
        for (const char* text : c.pushed) queue.push(parseControlJson(text));
        EXPECT_EQ(takeAll(queue), std::vector<std::string>(c.written.begin(), c.written.end()));
    }
}

// A move that the writer already took is on its way: the next one does not change it.
TEST(WorkerControlQueue, AMoveBeingWrittenIsNotChangedAfterwards) {
    WorkerControlQueue queue;
    queue.open("s1");
    queue.push(parseControlJson(R"({"type":"input","event":"moveRelative","dx":1,"dy":1})"));
    EXPECT_EQ(queue.take(), R"({"dx":1,"dy":1,"event":"moveRelative","type":"input"})");
    queue.push(parseControlJson(R"({"type":"input","event":"moveRelative","dx":2,"dy":2})"));
    queue.written();
    EXPECT_EQ(takeAll(queue), std::vector<std::string>{R"({"dx":2,"dy":2,"event":"moveRelative","type":"input"})"});
}

// A full queue drops input, and everything after it, until the worker has taken what waited;
// then the worker is told to let go of everything before new input follows. An accepted resize
// is kept whatever the queue holds.
TEST(WorkerControlQueue, AFullQueueDropsInputUntilDrainedThenResets) {
    WorkerControlQueue queue(3, 1 << 20);
    queue.open("s1");
    auto key = [](int scan) {
        return parseControlJson(R"({"type":"input","event":"key","vk":65,"down":true,"extended":false,"scan":)" +
                                std::to_string(scan) + "}");
    };
    auto keyText = [](int scan) {
        return R"({"down":true,"event":"key","extended":false,"scan":)" + std::to_string(scan) +
               R"(,"type":"input","vk":65})";
    };
    using P = WorkerControlQueue::Pushed;
    for (int scan = 1; scan <= 3; ++scan) EXPECT_EQ(queue.push(key(scan)), P::queued);
    EXPECT_EQ(queue.push(key(4)), P::dropped);
    EXPECT_EQ(queue.push(parseControlJson(R"({"type":"input","event":"move","x":0.5,"y":0.5})")), P::dropped);
    EXPECT_EQ(queue.push(parseControlJson(R"({"type":"input.reset","sessionId":"s1"})")), P::dropped);
    EXPECT_EQ(queue.push(parseControlJson(R"({"type":"stream.resize","sessionId":"s1","epoch":1})"), true),
              P::queued);
    EXPECT_EQ(queue.push(parseControlJson(R"({"type":"stream.lossless","protocol":"tiles-v1"})")), P::dropped);
    EXPECT_EQ(queue.droppedInput(), 3u);
    EXPECT_FALSE(queue.waitDrained(0));

    const std::vector<std::string> expected = {keyText(1), keyText(2), keyText(3),
                                               R"({"epoch":1,"sessionId":"s1","type":"stream.resize"})",
                                               R"({"type":"input.reset","sessionId":"s1"})", keyText(5)};
    std::vector<std::string> written;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Input pushed before the reset went out is still refused.
        if (i == 4) {
            EXPECT_EQ(queue.push(key(9)), P::dropped);
        }
        written.push_back(queue.take().value_or("<closed>"));
        queue.written();
        if (i == 4) {
            EXPECT_EQ(queue.push(key(5)), P::queued);
        }
    }
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(queue.waitDrained(0));
}

// The worker ends at a text frame above 64 KiB, and the JSON writer spells a line feed in six
// bytes where the client's text had two: a control whose text outgrows the frame is refused alone,
// even a committed one, and the controls around it go on.
TEST(WorkerControlQueue, AControlThatOutgrowsTheWorkersFrameIsRefusedAlone) {
    constexpr std::size_t kAround = 41;  // {"event":"text","text":"","type":"input"}
    auto text = [](const std::string& t) {
        Json message = parseControlJson(R"({"type":"input","event":"text"})");
        setJsonString(message, "text", t);
        return message;
    };
    std::string lines;
    for (int i = 0; i < 10000; ++i) lines += "a\n";
    using P = WorkerControlQueue::Pushed;
    struct Case {
        const char* name;
        Json message;
        bool committed;
        P pushed;
    };
    const Case cases[] = {
        {"exactly the worker's bound", text(std::string(65536 - kAround, 'x')), false, P::queued},
        {"one byte more", text(std::string(65537 - kAround, 'x')), false, P::refused},
        {"10 000 line feeds, 30 KB as received", text(lines), false, P::refused},
        {"a committed control", text(std::string(65537 - kAround, 'x')), true, P::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerControlQueue queue;
        queue.open("s1");
        EXPECT_EQ(queue.push(c.message, c.committed), c.pushed);
        EXPECT_EQ(queue.push(text("ok")), P::queued);
        const std::vector<std::string> written = takeAll(queue);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.back(), R"({"event":"text","text":"ok","type":"input"})");
        EXPECT_EQ(written.size(), c.pushed == P::queued ? 2u : 1u);
        for (const std::string& w : written) EXPECT_LE(w.size(), kWorkerControlMaxBytes);
        EXPECT_EQ(queue.refusedOversized(), c.pushed == P::refused ? 1u : 0u);
        EXPECT_EQ(queue.droppedInput(), 0u) << "nothing else was dropped for it";
    }

    // Two relative moves at the bound whose sum takes one digit more ("dx":10) go separately.
    Json move = parseControlJson(R"({"type":"input","event":"moveRelative","dx":5,"dy":0})");
    setJsonString(move, "pad", "");
    setJsonString(move, "pad", std::string(kWorkerControlMaxBytes - serializeJson(&move).size(), 'p'));
    const std::string moveText = serializeJson(&move);
    ASSERT_EQ(moveText.size(), kWorkerControlMaxBytes);
    WorkerControlQueue queue;
    queue.open("s1");
    EXPECT_EQ(queue.push(move), P::queued);
    EXPECT_EQ(queue.push(move), P::queued);
    EXPECT_EQ(takeAll(queue), std::vector<std::string>(2, moveText));
}

// Closing wakes a waiting writer, and a closed queue takes nothing until it opens again, for a
// new session without what the last one left.
TEST(WorkerControlQueue, CloseEndsTheWriterAndOpenStartsAfresh) {
    WorkerControlQueue queue;
    queue.open("s1");
    auto writer = std::async(std::launch::async, [&] { return queue.take(); });
    queue.close();
    EXPECT_EQ(writer.get(), std::nullopt);
    EXPECT_EQ(queue.push(parseControlJson(R"({"type":"input.reset","sessionId":"s1"})")),
              WorkerControlQueue::Pushed::dropped);
    EXPECT_TRUE(queue.waitDrained(0));
    queue.open("s2");
    queue.push(parseControlJson(R"({"type":"input","event":"wheel","delta":-120})"));
    queue.close();
    queue.open("s3");
    EXPECT_EQ(queue.size(), 0u);
    queue.push(parseControlJson(R"({"type":"input","event":"wheel","delta":120})"));
    EXPECT_EQ(queue.take(), R"({"delta":120,"event":"wheel","type":"input"})");
}

}  // namespace
}  // namespace host
