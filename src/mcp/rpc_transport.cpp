/*
 * Carries JSON-RPC between this process and a child as newline-ended lines. A request first
 * registers a Slot under a fresh id in pending_, then write_line sends the encoded frame under the
 * writer mutex with a deadline, and the request waits on its Slot. A reader thread polls the
 * child's output, splits it with LineSplitter, parses each line with parse_inbound_frame and
 * completes the matching Slot. When the output ends or fails, or the transport is destroyed,
 * fail_all_pending completes every waiting Slot with Closed and marks the output ended so later
 * requests fail at once. Where both mutexes are held, writer_mutex_ is taken before
 * pending_mutex_.
 */
#include "mcp/rpc_transport.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "jsonio/json_convert.hpp"
#include "jsonio/json_writer.hpp"
#include "util/utf8.hpp"

namespace velk::mcp {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes per read; a longer line spans several reads and LineSplitter joins them.
constexpr std::size_t kReadBuffer = 8192;

// None is required; the callback's index is the position here: 0 id, 1 result, 2 error, 3 method.
constexpr std::array<jsonio::JsonFieldSpec, 4> kFrameFields = {{
    {"id", false},
    {"result", false},
    {"error", false},
    {"method", false},
}};

// code and message are required; data may be absent or null.
constexpr std::array<jsonio::JsonFieldSpec, 3> kErrorFields = {{
    {"code", true},
    {"message", true},
    {"data", false},
}};

// Built once on first use; a reply with neither result nor error completes with it.
const jsonio::JsonTree& null_tree() {
  static const jsonio::JsonTree tree = [] {
    jsonio::JsonReader reader("null");
    return *reader.capture_value();
  }();
  return tree;
}

// A null data leaves out.data unset, so "data": null and a missing data read alike.
jsonio::JsonResult<void> read_error_object(jsonio::JsonReader& reader, InboundRpcError& out) {
  auto members = jsonio::read_json_object(
      reader, "struct InboundRpcError", kErrorFields,
      [&](std::size_t index, jsonio::JsonReader& r) -> jsonio::JsonResult<void> {
        if (index == 0) {
          auto code = r.read_i64();
          if (!code) return std::unexpected(std::move(code.error()));
          out.code = *code;
          return {};
        }
        if (index == 1) {
          auto text = r.read_string_owned();
          if (!text) return std::unexpected(std::move(text.error()));
          out.message = std::move(*text);
          return {};
        }
        auto null = r.skip_null();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) return {};
        auto data = jsonio::read_json_value(r);
        if (!data) return std::unexpected(std::move(data.error()));
        out.data = jsonio::JsonValue(std::move(*data));
        return {};
      });
  if (!members) return std::unexpected(std::move(members.error()));
  return {};
}

}  // namespace

// A null member counts as absent, so "id": null gives a frame without id, which handle_line drops.
// The id must read as an unsigned 64-bit integer; a string or negative id, any member that fails
// to read, or a failing finish drops the whole line.
std::optional<InboundFrame> parse_inbound_frame(std::string_view line) {
  InboundFrame frame;
  jsonio::JsonReader reader(line);
  auto members = jsonio::read_json_object(
      reader, "struct InboundFrame", kFrameFields,
      [&](std::size_t index, jsonio::JsonReader& r) -> jsonio::JsonResult<void> {
        auto null = r.skip_null();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) return {};
        switch (index) {
          case 0: {
            auto id = r.read_u64();
            if (!id) return std::unexpected(std::move(id.error()));
            frame.id = *id;
            return {};
          }
          case 1: {
            auto tree = r.capture_value();
            if (!tree) return std::unexpected(std::move(tree.error()));
            frame.result = std::move(*tree);
            return {};
          }
          case 2: {
            InboundRpcError error;
            if (auto read = read_error_object(r, error); !read) return read;
            frame.error = std::move(error);
            return {};
          }
          default: {
            auto text = r.read_string_owned();
            if (!text) return std::unexpected(std::move(text.error()));
            frame.method = std::move(*text);
            return {};
          }
        }
      });
  if (!members || !reader.finish()) return std::nullopt;
  return frame;
}

// Members go out as jsonrpc, id (requests only), method, then params when given; notify passes no
// id.
std::string encode_outbound_frame(std::optional<std::uint64_t> id, std::string_view method,
                                  const std::optional<jsonio::JsonValue>& params) {
  std::string line;
  jsonio::JsonWriter writer(line);
  writer.begin_object();
  writer.key("jsonrpc");
  writer.string("2.0");
  if (id) {
    writer.key("id");
    writer.u64(*id);
  }
  writer.key("method");
  writer.string(method);
  if (params) {
    writer.key("params");
    jsonio::write_json_value(writer, params->get());
  }
  writer.end_object();
  line.push_back('\n');
  return line;
}

// Once set, failure_ makes feed and finish return false; the partial line's memory is released as
// well.
bool LineSplitter::fail(Failure why) {
  failure_ = why;
  partial_.clear();
  partial_.shrink_to_fit();
  return false;
}

// Length is checked before UTF-8, so an over-long ill-formed line reports TooLong.
bool LineSplitter::emit(std::string_view line) {
  if (line.size() > max_line_) return fail(Failure::TooLong);
  if (!util::is_valid_utf8(line)) return fail(Failure::IllFormed);
  handler_(line);
  return true;
}

// With max_line_ 10: feed("ab") keeps "ab"; feed("cd\nef") emits "abcd" and keeps "ef". The
// newline is never part of a line.
bool LineSplitter::feed(std::string_view bytes) {
  if (failure_ != Failure::None) return false;
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      // An unfinished tail is refused as soon as it would pass max_line_, so partial_ never holds
      // more than max_line_ bytes.
      if (partial_.size() + bytes.size() > max_line_) return fail(Failure::TooLong);
      partial_.append(bytes);
      return true;
    }
    bool ok;
    // A line lying wholly in this chunk is emitted straight from it, without a copy.
    if (partial_.empty()) {
      ok = emit(bytes.substr(0, newline));
    } else {
      partial_.append(bytes.substr(0, newline));
      // A moved-from string is only valid but unspecified; clear() makes partial_ empty for the
      // next line.
      std::string line = std::move(partial_);
      partial_.clear();
      ok = emit(line);
    }
    if (!ok) return false;
    bytes.remove_prefix(newline + 1);
  }
  return true;
}

// At end of stream an unterminated last line is still emitted, under the same length and UTF-8
// checks.
bool LineSplitter::finish() {
  if (failure_ != Failure::None) return false;
  if (partial_.empty()) return true;
  std::string line = std::move(partial_);
  partial_.clear();
  return emit(line);
}

// The one-shot completion of one request: filled once by the reader (or by fail_all_pending),
// read by the waiting request. A request that gave up marks it abandoned; a later completion is
// then dropped.
struct RpcTransport::Slot {
  util::Mutex mutex;
  std::condition_variable_any ready;
  std::optional<RpcResult<jsonio::JsonTree>> value GUARDED_BY(mutex);
  bool abandoned GUARDED_BY(mutex) = false;

  void complete(RpcResult<jsonio::JsonTree> result) EXCLUDES(mutex) {
    {
      util::MutexLock lock(mutex);
      // At most one completion wins, the reader's or fail_all_pending's; a reply after the request
      // gave up is dropped.
      if (abandoned || value) return;
      value = std::move(result);
    }
    ready.notify_all();
  }
};

std::unique_ptr<RpcTransport> RpcTransport::start(util::UniqueFd writer, util::UniqueFd reader,
                                                  std::shared_ptr<util::Clock> clock) {
  return std::unique_ptr<RpcTransport>(
      new RpcTransport(std::move(writer), std::move(reader), std::move(clock)));
}

RpcTransport::RpcTransport(util::UniqueFd writer, util::UniqueFd reader,
                           std::shared_ptr<util::Clock> clock)
    : clock_(std::move(clock)), writer_(std::move(writer)), reader_fd_(std::move(reader)) {
  // Writes wait in poll() with a deadline, never in write() itself.
  if (writer_) (void)util::set_nonblocking(writer_.get());
  // Started last, once every member it uses is set.
  reader_ = std::jthread([this] { read_loop(); });
}

// wake_ ends the reader's poll; after the join nothing else can complete a slot, and
// fail_all_pending releases any request still registered.
RpcTransport::~RpcTransport() {
  wake_.notify();
  if (reader_.joinable()) reader_.join();
  fail_all_pending();
}

// Waits for a write in progress; later writes find no writer and fail with EPIPE as Io, input_cut_
// staying false.
void RpcTransport::close_input() {
  util::MutexLock lock(writer_mutex_);
  writer_.reset();
}

// Only the first call records its reason, so a too-long reply's reason survives the destructor's
// later call.
void RpcTransport::fail_all_pending(const std::string& reason) {
  util::MutexLock lock(pending_mutex_);
  if (!output_ended_) end_reason_ = reason;
  output_ended_ = true;
  for (auto& [id, slot] : pending_)
    slot->complete(std::unexpected(RpcTransportError::closed(reason)));
  pending_.clear();
}

void RpcTransport::read_loop() {
  // Stays empty unless a line was too long; end of stream, a read error or ill-formed UTF-8 close
  // with no specific reason.
  std::string reason;
  try {
    LineSplitter lines([this](std::string_view line) { handle_line(line); });
    std::vector<char> buffer(kReadBuffer);
    for (;;) {
      pollfd fds[2] = {{.fd = reader_fd_.get(), .events = POLLIN, .revents = 0},
                       {.fd = wake_.fd(), .events = POLLIN, .revents = 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake is checked first, so destruction wins over pending output.
      if (fds[1].revents & POLLIN) break;
      // POLLHUP or POLLERR without POLLIN still falls through to read, which then returns 0 or an
      // error.
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(reader_fd_.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) {
        // May emit the last unterminated line; its failure is not reported as a reason.
        lines.finish();
        break;
      }
      if (!lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        if (lines.failure() == LineSplitter::Failure::TooLong) reason = kReplyTooLargeReason;
        break;
      }
    }
  } catch (...) {
    // Nothing may leave the thread; the waiting requests learn of the end below.
  }
  // Reached on every exit, exceptions included, so no request waits past the end of the output.
  fail_all_pending(reason);
}

void RpcTransport::handle_line(std::string_view line) {
  const std::string_view trimmed = util::trim_white_space(line);
  if (trimmed.empty()) return;
  auto frame = parse_inbound_frame(trimmed);
  // Requests and notifications from the child, frames without an id and lines that are not
  // frames are all dropped without an answer.
  if (!frame || frame->method || !frame->id) return;
  // The entry is removed before completing, so a second reply with the same id finds nothing;
  // complete runs outside pending_mutex_.
  std::shared_ptr<Slot> slot;
  {
    util::MutexLock lock(pending_mutex_);
    const auto it = pending_.find(*frame->id);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  // When a reply carries both, the error wins.
  if (frame->error) {
    slot->complete(std::unexpected(RpcTransportError{RpcTransportError::Rpc{
        frame->error->code, std::move(frame->error->message), std::move(frame->error->data)}}));
  } else if (frame->result) {
    slot->complete(std::move(*frame->result));
  } else {
    slot->complete(null_tree());
  }
}

RpcResult<void> RpcTransport::write_line(std::string_view line, Duration limit,
                                         std::optional<std::uint64_t> pending_id) {
  // Held across the check and the whole write, so lines from concurrent callers never interleave.
  util::MutexLock writer_lock(writer_mutex_);
  // Only requests are refused after output has ended; a notification is still written.
  if (writer_ && pending_id) {
    // No reply can come once the output has ended, whether or not the child still reads.
    util::MutexLock pending_lock(pending_mutex_);
    if (output_ended_) {
      pending_.erase(*pending_id);
      return std::unexpected(RpcTransportError::closed(end_reason_));
    }
  }
  std::expected<void, util::OsError> written;
  // The wake descriptor lets the transport's destruction interrupt a write waiting in poll.
  if (writer_)
    written = util::write_all(writer_.get(), line, *clock_,
                              util::saturating_deadline(clock_->steady_now(), limit), wake_.fd());
  else if (input_cut_)
    written =
        std::unexpected(util::OsError{.code = EPIPE, .message = std::string(kInputCutReason)});
  else
    written = std::unexpected(util::OsError::from_errno(EPIPE));
  if (written) return {};
  if (writer_ && written.error().code != EPIPE) {
    // A write cut short (by its time limit or the transport's drop) may have left part of its
    // line in the pipe: anything written after it would be read as the rest of that line. The
    // child's input ends here instead. A child that closed its input reads nothing anyway.
    writer_.reset();
    input_cut_ = true;
  }
  // A failed request's entry goes at once rather than waiting for a reply that cannot come.
  if (pending_id) {
    // Still under the writer lock: the order writer before pending is kept.
    util::MutexLock pending_lock(pending_mutex_);
    pending_.erase(*pending_id);
  }
  // Every write failure, a timed-out write included, is Io, not Timeout; the registry treats both
  // as a crash.
  return std::unexpected(RpcTransportError::io(written.error().message));
}

RpcResult<jsonio::JsonTree> RpcTransport::request_tree(
    std::string_view method, const std::optional<jsonio::JsonValue>& params, Duration timeout,
    std::stop_token stop) {
  // fetch_add gives each concurrent request its own id.
  const std::uint64_t id = next_id_.fetch_add(1);
  auto slot = std::make_shared<Slot>();
  {
    // The entry exists before the first byte goes out, so an early reply finds it.
    util::MutexLock lock(pending_mutex_);
    pending_.emplace(id, slot);
  }
  const std::string line = encode_outbound_frame(id, method, params);
  if (auto written = write_line(line, timeout, id); !written)
    return std::unexpected(std::move(written.error()));

  // The time limit starts once the line is out: waiting for the writer does not count.
  const auto deadline = util::saturating_deadline(clock_->steady_now(), timeout);
  util::MutexLock lock(slot->mutex);
  // The stop token ends the wait early as well as the deadline.
  clock_->wait_until(slot->ready, lock, stop, deadline,
                     [&]() REQUIRES(slot->mutex) { return slot->value.has_value(); });
  // A reply, an Rpc error or a Closed from fail_all_pending returns as it came.
  if (slot->value) return std::move(*slot->value);
  // Set under the slot's mutex: a reply racing in after this point is dropped by complete.
  slot->abandoned = true;
  lock.unlock();
  {
    // Erasing does nothing when the reader already took the entry.
    util::MutexLock pending_lock(pending_mutex_);
    pending_.erase(id);
  }
  // A stop request reports Closed; only an expired deadline reports Timeout.
  if (stop.stop_requested()) return std::unexpected(RpcTransportError::closed());
  return std::unexpected(RpcTransportError::timeout());
}

RpcResult<jsonio::JsonValue> RpcTransport::request(std::string_view method,
                                                   const std::optional<jsonio::JsonValue>& params,
                                                   Duration timeout, std::stop_token stop) {
  auto tree = request_tree(method, params, timeout, std::move(stop));
  if (!tree) return std::unexpected(std::move(tree.error()));
  jsonio::JsonReader reader(*tree);
  auto value = jsonio::read_json_value(reader);
  // A captured tree is always well-formed; a failure here would be a broken invariant.
  if (!value)
    return std::unexpected(RpcTransportError{RpcTransportError::Serialize{value.error().text()}});
  return jsonio::JsonValue(std::move(*value));
}

// No id, so no slot and no reply: the write limit is the only wait, and a failure is Io.
RpcResult<void> RpcTransport::notify(std::string_view method,
                                     const std::optional<jsonio::JsonValue>& params,
                                     Duration write_limit) {
  return write_line(encode_outbound_frame(std::nullopt, method, params), write_limit, std::nullopt);
}

}  // namespace velk::mcp
