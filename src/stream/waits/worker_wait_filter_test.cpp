#include "stream/waits/worker_wait_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {
namespace {

TEST(WorkerWaitFilter, InputResetStopsAndTheRestToTheInbox) {
  std::vector<std::string> dispatched;
  std::vector<std::string> offered;
  std::atomic<bool> stop{false};
  bool inboxTakes = true;
  const WorkerWaitContext context{[&](const std::string& text) { dispatched.push_back(text); }, "s-1", &stop,
                                  [&](const Json& m) {
                                    offered.push_back(serializeJson(&m));
                                    return inboxTakes;
                                  }};
  struct Case {
    const char* message;
    bool consumed;
    bool stops;
    bool dispatched;
    bool offered;
  };
  const Case cases[] = {
      {R"({"type":"input.reset","sessionId":"s-1"})", true, false, true, false},
      {R"({"type":"session.stop","sessionId":"s-1"})", false, true, false, false},
      {R"({"type":"session.ended","sessionId":"s-1"})", false, true, false, false},
      {R"({"type":"session.stop","sessionId":"s-2"})", true, false, false, true},
      {R"({"type":"stream.bitrate","bitrate":4000000})", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    dispatched.clear();
    offered.clear();
    stop = false;
    const Json message = parseControlJson(c.message);
    EXPECT_EQ(workerWaitFilter(context, message), c.consumed);
    EXPECT_EQ(stop.load(), c.stops);
    EXPECT_EQ(dispatched.size(), c.dispatched ? 1u : 0u);
    EXPECT_EQ(offered.size(), c.offered ? 1u : 0u);
    if (c.dispatched) {
      EXPECT_EQ(dispatched[0], serializeJson(&message));
    }
  }
  // What the inbox refuses is not consumed.
  inboxTakes = false;
  EXPECT_FALSE(workerWaitFilter(context, parseControlJson(R"({"type":"input"})")));
}

}  // namespace
}  // namespace host
