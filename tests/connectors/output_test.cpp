#include "connectors/output.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "connectors/connector_rig.hpp"
#include "connectors/http_post.hpp"

namespace velk::connectors {
namespace {

using test::Rig;
using test::yaml;

events::Event ready(std::string stream = "run") {
  return events::Event::create(
      std::move(stream), events::ResponseReady{.conversation_id = "c", .content = "x"}, "engine");
}

TEST(OutputQueueTest, HoldsOnlyWhatTheOutputSelectsAndMarksWhatCameWhileFull) {
  Rig rig;
  OutputQueue queue(*rig.bus, KindSelection::from_on({"ResponseReady"}), "out", 3);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rig.bus->publish(events::Event::create("s", events::WorkflowStarted{}, "e")));
    ASSERT_TRUE(rig.bus->publish(ready()));
  }
  std::vector<bool> overflow;
  while (auto taken = queue.try_take()) {
    EXPECT_TRUE(taken->event->kind.is<events::ResponseReady>());
    overflow.push_back(taken->overflow);
  }
  EXPECT_EQ(overflow, (std::vector<bool>{false, false, false, true, true}));
  // Taking makes room again.
  ASSERT_TRUE(rig.bus->publish(ready()));
  auto next = queue.try_take();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->overflow);
}

// A listener that never accepts: a request to it connects and then waits for its reply.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listener");
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// Every selected event gets exactly one report, whether it waited in the queue at the stop or
// came while the queue was full; none is dropped without one.
TEST(OutputQueueTest, EverySelectedEventIsDeliveredOrRecordedThroughFullQueueAndStop) {
  Rig rig;
  SilentListener silent;
  auto built = HttpPostFactory().build(
      "post", yaml("type: http_post\nurl: http://127.0.0.1:" + std::to_string(silent.port) +
                   "/hook\non: [ResponseReady]"));
  ASSERT_TRUE(built);
  auto handle = (*built)->start("post", rig.context());
  ASSERT_TRUE(handle);
  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(rig.bus->publish(ready("run-" + std::to_string(i))));
    ASSERT_TRUE(rig.bus->publish(events::Event::create("s", events::WorkflowStarted{}, "e")));
  }
  handle->cancel();
  handle->task.join();
  std::map<std::string, int> reports_per_stream;
  std::map<std::string, int> reasons;
  for (const auto& e : rig.all()) {
    const auto* failed = e.kind.get_if<events::OutboundFailed>();
    if (failed == nullptr) continue;
    ++reports_per_stream[e.stream_id];
    ++reasons[failed->reason];
  }
  ASSERT_EQ(reports_per_stream.size(), std::size_t{kEvents});
  for (const auto& [stream, n] : reports_per_stream) EXPECT_EQ(n, 1) << stream;
  const std::string full = queue_full_reason(OutputQueue::kCapacity);
  EXPECT_GT(reasons[full], 0);
  EXPECT_EQ(reasons[full] + reasons[std::string(kStoppedReason)], kEvents);
}

TEST(FailureWarningsTest, TheFirstFailureAndEachNewReasonOnce) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  {
    FailureWarnings warnings("log", err);
    const auto event = ready();
    for (const char* reason :
         {"open x: denied", "open x: denied", "HTTP 404 Not Found", "open x: denied", "bad\x1b[2J"})
      warnings.note(event, reason);
  }
  std::rewind(err);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), err));
  std::fclose(err);
  EXPECT_EQ(text,
            "warning: output 'log' could not deliver a response_ready event: open x: denied\n"
            "warning: output 'log' could not deliver a response_ready event: HTTP 404 Not Found\n"
            "warning: output 'log' could not deliver a response_ready event: bad\\x1b[2J\n");
}

}  // namespace
}  // namespace velk::connectors
