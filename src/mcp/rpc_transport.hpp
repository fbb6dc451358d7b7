#pragma once
// The line-delimited JSON-RPC 2.0 client over a child's standard streams: one compact JSON
// object per line, ended by a line feed. Requests are matched to their replies by numeric id;
// anything the child sends that is not a reply to a waiting request is dropped unanswered.
// The transport knows nothing of what the methods mean, and neither starts nor stops the child.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "mcp/types.hpp"
#include "util/clock.hpp"
#include "util/mutex.hpp"
#include "jsonio/json_reader.hpp"
#include "jsonio/json_value.hpp"
#include "util/fd_io.hpp"

namespace velk::mcp {

template <class T>
using RpcResult = std::expected<T, RpcTransportError>;

// The JSON-RPC error object of a reply.
struct InboundRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<jsonio::JsonValue> data;
};

// One line read from the child. Members may come in any order; unknown ones (`jsonrpc`
// included) are ignored; a member given twice, or of the wrong type, fails the whole line; null
// counts as absent.
struct InboundFrame {
  std::optional<std::uint64_t> id;
  std::optional<jsonio::JsonTree> result;
  std::optional<InboundRpcError> error;
  std::optional<std::string> method;
};

// Parses one trimmed line as a frame: exactly one JSON object (nothing after it), nested fewer
// than 128 levels. Nullopt when the line is not a frame.
std::optional<InboundFrame> parse_inbound_frame(std::string_view line);

// The one line written per message, line feed included: `jsonrpc` "2.0", `id` (absent for a
// notification), `method`, then `params` when given, in this order; compact; objects inside the
// parameters in ascending key order.
std::string encode_outbound_frame(std::optional<std::uint64_t> id, std::string_view method,
                                  const std::optional<jsonio::JsonValue>& params);

// Splits a byte stream into lines. Each complete line (without its line feed) goes to the
// handler; a last line without line feed is handed over by finish(). Fails (returns false, and
// stays failed) on a line holding ill-formed UTF-8 or longer than the limit.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
  using Handler = std::function<void(std::string_view line)>;

  explicit LineSplitter(Handler handler, std::size_t max_line = kMaxLineBytes)
      : handler_(std::move(handler)), max_line_(max_line) {}

  enum class Failure { None, TooLong, IllFormed };

  bool feed(std::string_view bytes);
  bool finish();
  // Why the splitter failed; None while it has not.
  Failure failure() const noexcept { return failure_; }

 private:
  bool emit(std::string_view line);
  bool fail(Failure why);

  Handler handler_;
  std::size_t max_line_;
  std::string partial_;
  Failure failure_ = Failure::None;
};

// The reason of the Closed error that ends every waiting request when the child sent a line
// over LineSplitter::kMaxLineBytes.
inline constexpr std::string_view kReplyTooLargeReason = "the server's reply exceeds 64 MiB";

// The error of a message written after an earlier write was cut short.
inline constexpr std::string_view kInputCutReason = "input closed after a write was cut short";

// The client. Every operation may be called from any thread at the same time as any other; any
// number of requests may be in flight at once, each with its own id (counting from 1; a
// notification takes none). Each message is written whole under one lock, so the lines of
// concurrent messages do not interleave
// (RpcTransport.ConcurrentRequestsWithShuffledRepliesNeitherLoseNorCross). A write that fails (its
// time limit passed, or the transport was dropped) may have left part of its line in the pipe, so
// it closes the child's input: every later message fails at once with Io and kInputCutReason,
// and the child reads the end of its input instead of a line made of two messages
// (RpcTransport.WritesToAStalledOrClosedChildFailWithIo).
//
// A reader thread, started with the transport, reads the child's output until it ends, is
// unreadable (ill-formed UTF-8, a line over 64 MiB) or the transport is dropped; when it ends
// by itself every request waiting at that moment fails with Closed (with kReplyTooLargeReason
// when a line was over 64 MiB) (RpcTransport.EndOfOutputFailsEveryWaitingRequestAndEveryLaterOne,
// RpcTransport.UnreadableOutputEndsTheReaderLikeTheEndOfOutput). Of a line over 64 MiB the reader
// holds up to 64 MiB and one read's bytes before it gives up
// (LineSplitter.SplitsAcrossChunksAndRefusesBadLines). A later request fails at once
// with the same Closed, writing nothing (no reply can come, whether or not the child still
// reads its input), or with Io once `close_input` was called.
//
// Dropping the transport wakes and joins the reader
// (RpcTransport.DroppingNeverHangsAndAStopEndsAWait), fails whatever still waits with Closed, and
// closes both stream ends. Its owner must drop it only once no call on it is running.
class RpcTransport {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // How long a notification may take to be written before it fails with Io.
  static constexpr Duration kNotifyWriteLimit = std::chrono::seconds(30);

  // `writer` is the child's standard input, `reader` its standard output; both are taken over.
  // Deadlines of replies and of writes are measured on `clock`. Cannot fail.
  static std::unique_ptr<RpcTransport> start(
      util::UniqueFd writer, util::UniqueFd reader,
      std::shared_ptr<util::Clock> clock = util::shared_system_clock());

  RpcTransport(const RpcTransport&) = delete;
  RpcTransport& operator=(const RpcTransport&) = delete;
  ~RpcTransport();

  // Sends one request and waits for its reply: the reply's result (null when it has none), or
  // Rpc for an error reply, Io when the line cannot be written within `timeout` (a child that
  // stops reading does not block the caller past it:
  // RpcTransport.WritesToAStalledOrClosedChildFailWithIo), Closed when the child's output ends
  // first or `stop` is requested, Timeout when no reply comes within `timeout` of the line having
  // been written.
  RpcResult<jsonio::JsonValue> request(std::string_view method,
                                       const std::optional<jsonio::JsonValue>& params,
                                       Duration timeout, std::stop_token stop = {});
  // As request, with the result as read from the line: members in their order, repeats kept,
  // for callers that read it as a strict record.
  RpcResult<jsonio::JsonTree> request_tree(std::string_view method,
                                           const std::optional<jsonio::JsonValue>& params,
                                           Duration timeout, std::stop_token stop = {});
  // Sends one notification; waits for nothing but the write (at most `write_limit`).
  RpcResult<void> notify(std::string_view method, const std::optional<jsonio::JsonValue>& params,
                         Duration write_limit = kNotifyWriteLimit);

  // Closes the child's standard input (after a write in progress). Later messages fail with
  // Io ("Broken pipe"); replies still arrive until the child's output ends.
  void close_input();

 private:
  struct Slot;

  RpcTransport(util::UniqueFd writer, util::UniqueFd reader, std::shared_ptr<util::Clock> clock);
  RpcResult<void> write_line(std::string_view line, Duration limit,
                             std::optional<std::uint64_t> pending_id);
  void read_loop();
  void handle_line(std::string_view line);
  void fail_all_pending(const std::string& reason = {}) EXCLUDES(pending_mutex_);

  std::shared_ptr<util::Clock> clock_;

  util::Mutex writer_mutex_;  // held while one line is written
  util::UniqueFd writer_ GUARDED_BY(writer_mutex_);
  bool input_cut_ GUARDED_BY(writer_mutex_) = false;  // writer_ was closed after a failed write

  // Never taken before writer_mutex_; a request's own slot lock is taken after it.
  util::Mutex pending_mutex_ ACQUIRED_AFTER(writer_mutex_);
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> pending_ GUARDED_BY(pending_mutex_);
  // The reader is done: nothing more will be completed.
  bool output_ended_ GUARDED_BY(pending_mutex_) = false;
  std::string end_reason_ GUARDED_BY(pending_mutex_);

  std::atomic<std::uint64_t> next_id_{1};

  util::UniqueFd reader_fd_;
  util::WakeFd wake_;
  std::jthread reader_;
};

}  // namespace velk::mcp
