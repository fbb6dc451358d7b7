// The MCP client's own cost per tool call: a request's round trip through the line transport
// to an in-process peer that answers at once (two pipe hops, framing, id matching and the
// reader thread's wake-up), and the parsing of one reply line.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "mcp/rpc_transport.hpp"
#include "util/fd_io.hpp"

namespace {

using namespace std::chrono_literals;
using velk::mcp::RpcTransport;
using velk::util::UniqueFd;

// Answers every request line with a small result carrying the request's id.
class EchoPeer {
 public:
  // Requests flow through one pipe and replies through another: the transport gets the request
  // write end and the reply read end, and the peer keeps the opposite ends. The reader thread
  // starts last, so `in_` and `out_` are already set when `serve` first touches them.
  EchoPeer() {
    auto requests = velk::util::make_pipe();
    auto replies = velk::util::make_pipe();
    transport_ = RpcTransport::start(std::move(requests->write), std::move(replies->read));
    in_ = std::move(requests->read);
    out_ = std::move(replies->write);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~EchoPeer() {
    // The serve loop notices the stop within one 20 ms poll timeout, so the join waits at most
    // about that long before the transport is torn down.
    thread_.request_stop();
    thread_.join();
    transport_.reset();
  }
  RpcTransport& transport() { return *transport_; }

 private:
  // Bytes build up in `buffer` until a newline completes a request; each complete line gets one
  // reply, and a partial line waits for the next read.
  void serve(std::stop_token stop) {
    std::string buffer;
    char chunk[65536];
    while (!stop.stop_requested()) {
      pollfd p{.fd = in_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(in_.get(), chunk, sizeof chunk);
      // End of file or a read error ends the peer.
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::string replies;
      std::size_t start = 0;
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
        const std::string_view line(buffer.data() + start, nl - start);
        // Takes the text between `"id":` and the next comma, so
        // `{"jsonrpc":"2.0","id":7,"method":...}` yields `7`, which is echoed back unchanged.
        const auto id_at = line.find("\"id\":") + 5;
        const auto id = line.substr(id_at, line.find(',', id_at) - id_at);
        replies += R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                   R"(,"result":{"content":[{"type":"text","text":"ok"}]}})" + "\n";
        start = nl + 1;
      }
      // Only the handled lines are dropped; an unfinished tail stays for the next chunk.
      buffer.erase(0, start);
      // All replies for this chunk go out in one write with a 10 s deadline; its result is
      // ignored.
      if (!replies.empty())
        (void)velk::util::write_all(out_.get(), replies, std::chrono::steady_clock::now() + 10s);
    }
  }

  std::unique_ptr<RpcTransport> transport_;
  UniqueFd in_, out_;
  std::jthread thread_;
};

void BM_RequestRoundTrip(benchmark::State& state) {
  EchoPeer peer;
  const velk::jsonio::JsonValue params(
      nlohmann::json{{"arguments", {{"text", "hello"}}}, {"name", "echo"}});
  for (auto _ : state) {
    auto result = peer.transport().request_tree("tools/call", params, 10s);
    if (!result) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(result);
  }
}
// Real time is used because most of a round trip is waiting on other threads, which CPU time would
// not count.
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

void BM_ConcurrentRequests(benchmark::State& state) {
  // One peer is shared by all 8 threads: thread 0 creates it before the timed loop and deletes it
  // after, and the other threads use it only inside the loop.
  static EchoPeer* peer = nullptr;
  if (state.thread_index() == 0) peer = new EchoPeer;
  const velk::jsonio::JsonValue params(
      nlohmann::json{{"arguments", {{"text", "hello"}}}, {"name", "echo"}});
  for (auto _ : state) {
    auto result = peer->transport().request_tree("tools/call", params, 10s);
    if (!result) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(result);
  }
  if (state.thread_index() == 0) {
    delete peer;
    peer = nullptr;
  }
}
BENCHMARK(BM_ConcurrentRequests)->Threads(8)->UseRealTime();

void BM_ParseReplyLine(benchmark::State& state) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":42,"result":{"content":[{"type":"text","text":"The file holds )"
      R"(twelve lines of configuration."}],"isError":false}})";
  for (auto _ : state) {
    auto frame = velk::mcp::parse_inbound_frame(line);
    benchmark::DoNotOptimize(frame);
  }
  // Bytes per iteration make the result a parse rate for this reply line.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseReplyLine);

}  // namespace

BENCHMARK_MAIN();
