#include "mcp/rpc_transport.hpp"

#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "jsonio/json_convert.hpp"
#include <thread>

namespace velk::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The child's side of a transport, in this process: it reads the lines the transport writes and
// writes the lines the transport reads.
class PipePeer {
 public:
  PipePeer() {
    auto requests = util::make_pipe();
    auto replies = util::make_pipe();
    requests_ = std::move(requests->read);
    to_transport_ = std::move(requests->write);
    from_transport_ = std::move(replies->read);
    replies_ = std::move(replies->write);
  }

  // Starts a transport on the peer's pipes (once).
  std::unique_ptr<RpcTransport> start(
      std::shared_ptr<util::Clock> clock = util::shared_system_clock()) {
    return RpcTransport::start(std::move(to_transport_), std::move(from_transport_),
                               std::move(clock));
  }

  // The next line the transport wrote (without its line feed); "<none>" after `limit`.
  std::string read_line(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "<none>";
      pollfd p{.fd = requests_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(requests_.get(), chunk, sizeof chunk);
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void send(std::string_view bytes) {
    ASSERT_TRUE(util::write_all(replies_.get(), bytes, std::chrono::steady_clock::now() + 60s));
  }
  void close_output() { replies_.reset(); }
  void close_input() { requests_.reset(); }
  int requests_fd() const { return requests_.get(); }

 private:
  util::UniqueFd requests_, to_transport_, from_transport_, replies_;
  std::string buffer_;
};

std::string outcome(const RpcResult<jsonio::JsonValue>& result) {
  return result ? result->get().dump() : result.error().message();
}

TEST(RpcTransport, IdsCountFromOneAndFramesAreWrittenInOrder) {
  PipePeer peer;
  auto transport = peer.start();
  auto first = std::async(std::launch::async,
                          [&] { return transport->request("tools/list", std::nullopt, 20s); });
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(transport->notify("notifications/initialized", std::nullopt));
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  auto second = std::async(std::launch::async, [&] {
    return transport->request("m", jsonio::JsonValue(json(nullptr)), 20s);
  });
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","id":2,"method":"m","params":null})");
  auto third = std::async(std::launch::async, [&] {
    return transport->request(
        "m", jsonio::JsonValue(json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}}), 20s);
  });
  EXPECT_EQ(peer.read_line(),
            R"({"jsonrpc":"2.0","id":3,"method":"m","params":{"alpha":{"a":1,"b":2},"zeta":1}})");
  ASSERT_TRUE(transport->notify("n", jsonio::JsonValue(json::array({1, "x"}))));
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","method":"n","params":[1,"x"]})");
  // Replies in another order than the requests.
  peer.send("{\"id\":3,\"result\":\"three\"}\n{\"id\":1,\"result\":\"one\"}\n{\"id\":2}\n");
  EXPECT_EQ(outcome(first.get()), R"("one")");
  EXPECT_EQ(outcome(second.get()), "null");
  EXPECT_EQ(outcome(third.get()), R"("three")");
}

// A first line sent as the reply to request 1, then {"id":1,"result":"after"}: a line the
// transport must drop leaves the request waiting, so it gets "after".
TEST(RpcTransport, RepliesAreMatchedAndAnythingElseIsDropped) {
  const std::string deep127 = std::string(126, '[') + std::string(126, ']');
  const std::string deep128 = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{}})", "{}"},
      {R"({"id":1})", "null"},
      {R"({"id":1,"result":null})", "null"},
      {R"({"result":[1,2],"jsonrpc":"1.0","id":1,"extra":true})", "[1,2]"},
      {R"({"jsonrpc":"2.0","id":1,"result":5,"error":{"code":-32000,"message":"boom"}})",
       "rpc error -32000: boom"},
      {R"({"id":1,"error":{"data":{"x":1},"message":"bad","code":7}})", "rpc error 7: bad"},
      {R"({"id":1,"error":{"code":1,"message":"m","data":null}})", "rpc error 1: m"},
      {"  \t{\"id\":1,\"result\":7}\r  ", "7"},
      // Unicode white space around the object is trimmed too.
      {"\u00a0{\"id\":1,\"result\":8}\u2003", "8"},
      {R"({"id":1,"result":)" + deep127 + "}", deep127},
      {"", "\"after\""},
      {"   ", "\"after\""},
      {R"({"id":1,"error":{"message":"no code"}})", "\"after\""},
      {R"({"id":1,"error":{"code":1}})", "\"after\""},
      {R"({"id":1,"error":{"code":1.5,"message":"m"}})", "\"after\""},
      {R"({"id":"1","result":1})", "\"after\""},
      {R"({"id":-1,"result":1})", "\"after\""},
      {R"({"id":1.5,"result":1})", "\"after\""},
      {R"({"id":null,"result":1})", "\"after\""},
      {R"({"result":1})", "\"after\""},
      {R"({"id":1,"method":"ping"})", "\"after\""},
      {R"({"id":1,"method":5,"result":1})", "\"after\""},
      {R"({"id":1,"id":1,"result":1})", "\"after\""},
      {R"({"id":1,"result":1}{"id":1,"result":2})", "\"after\""},
      {R"({"id":1,"result":1} trailing)", "\"after\""},
      {R"([{"id":1,"result":1}])", "\"after\""},
      {R"({"id":1,"result":)" + deep128 + "}", "\"after\""},
      {R"({"id":2,"result":"unknown id"})", "\"after\""},
      {"not json at all", "\"after\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PipePeer peer;
    auto transport = peer.start();
    auto reply =
        std::async(std::launch::async, [&] { return transport->request("m", std::nullopt, 20s); });
    ASSERT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","id":1,"method":"m"})");
    peer.send(c.line + "\n{\"id\":1,\"result\":\"after\"}\n");
    EXPECT_EQ(outcome(reply.get()), c.expected);
    // Nothing is ever answered back to the peer.
    EXPECT_EQ(peer.read_line(50ms), "<none>");
  }
}

TEST(RpcTransport, EndOfOutputFailsEveryWaitingRequestAndEveryLaterOne) {
  PipePeer peer;
  auto transport = peer.start();
  std::vector<std::future<RpcResult<jsonio::JsonValue>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return transport->request("m", std::nullopt, 60s); }));
    peer.read_line();
  }
  // A last line without a line feed still counts.
  peer.send(R"({"id":2,"result":"last"})");
  peer.close_output();
  std::vector<std::string> outcomes;
  for (auto& w : waiting) outcomes.push_back(outcome(w.get()));
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"\"last\"", "transport closed", "transport closed"}));

  // The child still reads, but no reply can come: a later request fails at once, its line
  // never written (a notification still goes out).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(transport->request("m", std::nullopt, 60s)), "transport closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(transport->notify("n", std::nullopt));
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","method":"n"})");
}

TEST(RpcTransport, UnreadableOutputEndsTheReaderLikeTheEndOfOutput) {
  struct Case {
    std::string name;
    std::function<void(PipePeer&)> send;
    std::string outcome;
  };
  const Case cases[] = {
      {"ill-formed UTF-8", [](PipePeer& p) { p.send("{\"id\":9,\"result\":\"\xff\"}\n"); },
       "transport closed"},
      {"ill-formed UTF-8 outside JSON", [](PipePeer& p) { p.send("\xc3\x28\n"); },
       "transport closed"},
      {"a line over 64 MiB",
       [](PipePeer& p) { p.send(std::string(LineSplitter::kMaxLineBytes + 1, ' ')); },
       "transport closed: the server's reply exceeds 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipePeer peer;
    auto transport = peer.start();
    auto waiting =
        std::async(std::launch::async, [&] { return transport->request("m", std::nullopt, 60s); });
    peer.read_line();
    std::jthread sender([&] { c.send(peer); });
    EXPECT_EQ(outcome(waiting.get()), c.outcome);
    sender.join();
    // The reader is gone: a later request fails at once, for the same reason, and writes
    // nothing.
    EXPECT_EQ(outcome(transport->request("m", std::nullopt, 60s)), c.outcome);
    ASSERT_TRUE(transport->notify("n", std::nullopt));
    EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","method":"n"})");
  }
}

TEST(RpcTransport, ALateReplyIsDroppedAndTheNextRequestIsUnaffected) {
  PipePeer peer;
  auto transport = peer.start();
  EXPECT_EQ(outcome(transport->request("slow", std::nullopt, 100ms)), "request timed out");
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  peer.send("{\"id\":1,\"result\":\"late\"}\n");
  auto next =
      std::async(std::launch::async, [&] { return transport->request("fast", std::nullopt, 20s); });
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","id":2,"method":"fast"})");
  peer.send("{\"id\":2,\"result\":\"on time\"}\n");
  EXPECT_EQ(outcome(next.get()), "\"on time\"");
}

TEST(RpcTransport, TheTimeLimitStartsOnceTheLineIsWritten) {
  // Another sender holds the writer for 5 s of the clock (the peer is not reading); a request
  // with a limit of 2 s still gets its 2 s after its own line is out.
  auto clock = std::make_shared<util::ManualClock>();
  PipePeer peer;
  auto transport = peer.start(clock);
  const std::string big(1 << 20, 'x');
  auto hog = std::async(std::launch::async, [&] {
    return transport->notify("big", jsonio::JsonValue(json(big)), 60s);
  });
  // The hog's first bytes in the pipe show that it holds the writer.
  pollfd p{.fd = peer.requests_fd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  auto waiting =
      std::async(std::launch::async, [&] { return transport->request("m", std::nullopt, 2s); });
  // Whether or not the request has reached the writer yet, its line cannot go out before the
  // peer reads, which happens only after this.
  clock->advance(5s);
  ASSERT_EQ(peer.read_line().size() + 1,
            encode_outbound_frame(std::nullopt, "big", jsonio::JsonValue(json(big))).size());
  EXPECT_TRUE(hog.get().has_value());
  EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  clock->advance(1500ms);
  peer.send("{\"id\":1,\"result\":\"in time\"}\n");
  EXPECT_EQ(outcome(waiting.get()), "\"in time\"");
}

TEST(RpcTransport, TimeoutIsMeasuredOnTheClock) {
  auto clock = std::make_shared<util::ManualClock>();
  PipePeer peer;
  auto transport = peer.start(clock);
  auto waiting =
      std::async(std::launch::async, [&] { return transport->request("m", std::nullopt, 10s); });
  peer.read_line();
  clock->advance(9s);
  // Real time passing does not end the wait; only the clock does.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // The request may have taken its deadline after the first advance: move on in steps until
  // it gives up, which must happen within another 10 s of the clock.
  int steps = 0;
  while (waiting.wait_for(20ms) != std::future_status::ready && steps < 10) {
    clock->advance(1s);
    ++steps;
  }
  const bool gave_up = waiting.wait_for(0ms) == std::future_status::ready;
  if (!gave_up) clock->advance(std::chrono::hours(1));  // never leave the request hanging
  EXPECT_TRUE(gave_up);
  EXPECT_GE(steps, 1);
  EXPECT_EQ(outcome(waiting.get()), "request timed out");
}

// Moves `clock` on in steps of `step` until `call` has returned (at most 1000 steps).
template <class T>
T advance_until_done(util::ManualClock& clock, std::future<T>& call, util::Clock::Duration step) {
  for (int i = 0; i < 1000 && call.wait_for(10ms) != std::future_status::ready; ++i)
    clock.advance(step);
  if (call.wait_for(0ms) != std::future_status::ready) clock.advance(std::chrono::hours(24));
  return call.get();
}

TEST(RpcTransport, WritesToAStalledOrClosedChildFailWithIo) {
  // The write limits run on the transport's clock: real time alone never ends a write.
  auto clock = std::make_shared<util::ManualClock>();
  PipePeer stalled;
  auto transport = stalled.start(clock);
  const std::string big(1 << 20, 'x');
  auto request = std::async(std::launch::async, [&] {
    return transport->request("m", jsonio::JsonValue(json(big)), 200ms);
  });
  pollfd p{.fd = stalled.requests_fd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);  // the line is being written, its deadline taken
  EXPECT_EQ(request.wait_for(200ms), std::future_status::timeout);
  clock->advance(199ms);
  EXPECT_EQ(request.wait_for(100ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(outcome(request.get()), "io error: write timed out");
  // Part of the line is in the pipe: the child's input ends there, and nothing more follows it.
  auto notified = transport->notify("n", std::nullopt, 100ms);
  ASSERT_FALSE(notified.has_value());
  EXPECT_EQ(notified.error().message(), "io error: input closed after a write was cut short");
  EXPECT_EQ(outcome(transport->request("m", std::nullopt, 20s)),
            "io error: input closed after a write was cut short");
  EXPECT_EQ(stalled.read_line(), "<eof>");  // the cut line, never finished by another message

  PipePeer closed;
  auto other = closed.start();
  closed.close_input();
  EXPECT_EQ(outcome(other->request("m", std::nullopt, 20s)), "io error: Broken pipe");
  auto note = other->notify("n", std::nullopt);
  ASSERT_FALSE(note.has_value());
  EXPECT_EQ(note.error().message(), "io error: Broken pipe");
}

TEST(RpcTransport, DroppingNeverHangsAndAStopEndsAWait) {
  PipePeer peer;
  auto transport = peer.start();
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return transport->request("m", std::nullopt, 1h, stop.get_token());
  });
  peer.read_line();
  stop.request_stop();
  EXPECT_EQ(outcome(waiting.get()), "transport closed");
  // The peer keeps its output open and silent: dropping still returns at once.
  const auto start = std::chrono::steady_clock::now();
  transport.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// 8 threads send 200 requests each; the peer answers in shuffled batches, never answers some
// (they time out) and answers some of those late. No reply may be lost or reach the wrong
// request.
TEST(RpcTransport, ConcurrentRequestsWithShuffledRepliesNeitherLoseNorCross) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  PipePeer peer;
  auto transport = peer.start();

  std::atomic<bool> done{false};
  std::jthread responder([&] {
    std::mt19937 rng(12345);
    std::vector<std::string> batch;
    // Replies to the requests that must time out, each with the time it may go out.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> late;
    auto flush = [&] {
      std::shuffle(batch.begin(), batch.end(), rng);
      std::string out;
      for (auto& line : batch) out += line;
      if (!out.empty()) peer.send(out);
      batch.clear();
    };
    while (!done) {
      const std::string line = peer.read_line(5ms);
      if (line == "<none>" || line == "<eof>") {
        flush();
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(late, [&](auto& entry) {
          if (entry.first > now) return false;
          batch.push_back(std::move(entry.second));
          return true;
        });
        flush();
        continue;
      }
      const json request = json::parse(line);
      const auto id = request["id"].get<std::uint64_t>();
      const json& params = request["params"];
      const std::string reply = json{{"id", id}, {"result", {{"echo", params["n"]}}}}.dump() + "\n";
      if (params["drop"].get<bool>()) {
        late.emplace_back(std::chrono::steady_clock::now() + 300ms, reply);
      } else if (id % 17 == 0) {
        // Some replies in the error form, which must reach their own request too.
        batch.push_back(
            json{{"id", id}, {"error", {{"code", params["n"]}, {"message", "e"}}}}.dump() + "\n");
      } else {
        batch.push_back(reply);
      }
      if (batch.size() >= 1 + rng() % 16) flush();
    }
  });

  std::atomic<int> answered{0}, errors{0}, timed_out{0}, wrong{0};
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const int n = t * 1000 + i;
          const bool drop = i % 25 == 7;
          auto result = transport->request_tree(
              "echo", jsonio::JsonValue(json{{"n", n}, {"drop", drop}}), drop ? 30ms : 60s);
          if (drop) {
            // Its reply is held back well past its limit; should this thread have been
            // descheduled that long, the reply may still be in time, but it must be its own.
            if (!result && result.error().is<RpcTransportError::Timeout>()) {
              ++timed_out;
            } else if (result) {
              jsonio::JsonReader reader(*result);
              *jsonio::read_json_value(reader) == json{{"echo", n}} ? ++answered : ++wrong;
            } else {
              ++wrong;
            }
            continue;
          }
          if (result) {
            jsonio::JsonReader reader(*result);
            const json value = *jsonio::read_json_value(reader);
            value == json{{"echo", n}} ? ++answered : ++wrong;
          } else if (const auto* rpc = std::get_if<RpcTransportError::Rpc>(&result.error().value)) {
            rpc->code == n ? ++errors : ++wrong;
          } else {
            ++wrong;
          }
        }
      });
    }
  }
  done = true;
  responder.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(timed_out.load(), 0);
  EXPECT_EQ(answered.load() + errors.load() + timed_out.load(), kThreads * kPerThread);
  EXPECT_GT(errors.load(), 0);
}

TEST(LineSplitter, SplitsAcrossChunksAndRefusesBadLines) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view l) { lines.emplace_back(l); }, 8);
  EXPECT_TRUE(splitter.feed("ab"));
  EXPECT_TRUE(splitter.feed("c\n\nde"));
  EXPECT_TRUE(splitter.feed("f\nlast"));
  EXPECT_TRUE(splitter.finish());
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "", "def", "last"}));

  LineSplitter too_long([](std::string_view) {}, 8);
  EXPECT_TRUE(too_long.feed("12345678"));
  EXPECT_FALSE(too_long.feed("9"));
  EXPECT_FALSE(too_long.feed("\n"));  // stays failed
  EXPECT_EQ(too_long.failure(), LineSplitter::Failure::TooLong);

  // A character cut between two chunks is still one character.
  LineSplitter split_char([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(split_char.feed("\xc3"));
  EXPECT_TRUE(split_char.feed("\xa9\n"));
  EXPECT_EQ(lines.back(), "\xc3\xa9");
  EXPECT_EQ(split_char.failure(), LineSplitter::Failure::None);
  EXPECT_FALSE(split_char.feed("\xc3\n"));
  EXPECT_EQ(split_char.failure(), LineSplitter::Failure::IllFormed);
}

}  // namespace
}  // namespace velk::mcp
