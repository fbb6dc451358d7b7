#include "net/http_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "net/http_status.hpp"
#include "util/ascii.hpp"

namespace velk::net {

namespace {

// How long a closed reply waits for the client to finish sending and close, at most, and how
// much of what it still sends is read and dropped meanwhile.
constexpr std::chrono::milliseconds kLinger{2'000};
constexpr std::size_t kLingerDrain = 256 * 1024;

bool safe_header_text(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::string serialize_reply(const HttpServerResponse& reply) {
  using util::ascii::iequal;
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status, http_reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers) {
    if (iequal(name, "Content-Length") || iequal(name, "Connection") ||
        iequal(name, "Transfer-Encoding") || (reply.content_type && iequal(name, "Content-Type")))
      continue;
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value)) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  if (reply.content_type && safe_header_text(*reply.content_type))
    out += fmt::format("Content-Type: {}\r\n", *reply.content_type);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  out += reply.body;
  return out;
}

HttpServerResponse status_reply(std::uint16_t status) {
  HttpServerResponse reply;
  reply.status = status;
  return reply;
}

HttpServerResponse ConnectionRules::refusal(std::uint16_t status) const {
  HttpServerResponse refused = status_reply(status);
  if (status == 405) refused.headers.emplace_back("Allow", allow);
  return refused;
}

void Connection::close() {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
}

void Connection::answer_and_close(const ConnectionRules& rules, std::uint16_t status) {
  const std::string bytes = serialize_reply(rules.refusal(status));
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close();
}

void Connection::write(std::string bytes, const ConnectionRules& rules) {
  state = State::Writing;
  buffer = std::move(bytes);
  written = 0;
  deadline = std::chrono::steady_clock::now() + rules.write_timeout;
  on_writable(rules);
}

void Connection::reply(const ConnectionRules& rules, const HttpServerResponse& reply) {
  write(serialize_reply(reply), rules);
}

void Connection::on_writable(const ConnectionRules& rules) {
  // The reply is sent from an offset, never moved: a large one costs its size, not its square.
  while (written < buffer.size()) {
    ssize_t sent =
        ::send(fd, buffer.data() + written, buffer.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
      // A client that keeps reading keeps its time: the limit is on a reply that stops moving.
      deadline = std::chrono::steady_clock::now() + rules.write_timeout;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close();  // the client is gone
    return;
  }
  // Closing with bytes still arriving would reset the connection and could discard the reply:
  // let the client read it and close first.
  ::shutdown(fd, SHUT_WR);
  state = State::Lingering;
  deadline = std::min(deadline, std::chrono::steady_clock::now() + kLinger);
  linger();
}

void Connection::linger() {
  // A client that keeps sending after its reply is not read without end: one piece a round, so
  // it cannot hold the reading thread from the others, and kLingerDrain bytes in all.
  char sink[16 * 1024];
  for (int n = 0; n < 4; ++n) {
    ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got > 0) {
      drained += static_cast<std::size_t>(got);
      if (drained > kLingerDrain) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  if (drained <= kLingerDrain && fd >= 0) {
    // Still within its allowance: looked at again in the next round.
    char probe;
    ssize_t more = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    if (more > 0 || (more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
      return;
  }
  close();
}

void Connection::judge_head(const ConnectionRules& rules) {
  const HttpRequestHead& h = *head;
  if (h.path != rules.path) {
    refusal = 404;
  } else if (std::find(rules.methods.begin(), rules.methods.end(), h.method) ==
             rules.methods.end()) {
    refusal = 405;
  } else if (h.framing == HttpRequestHead::Framing::Length &&
             h.content_length > rules.max_body_bytes) {
    refusal = 413;
  } else {
    return;
  }
  // A body framed by its length is dropped as it comes, so the reply reaches a client that is
  // still sending; any other body is cut off with the reply.
  if (h.framing == HttpRequestHead::Framing::Length) {
    const std::uint64_t buffered = buffer.size() - h.size;
    to_drop = h.content_length > buffered ? h.content_length - buffered : 0;
  }
  buffer.clear();
  state = State::Dropping;
}

std::optional<HttpServerRequest> Connection::on_readable(const ConnectionRules& rules) {
  char chunk[64 * 1024];
  ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
  if (got <= 0) {
    close();  // the client went away before its request was whole
    return std::nullopt;
  }
  std::string_view data(chunk, static_cast<std::size_t>(got));

  if (state == State::Dropping) {
    to_drop -= std::min<std::uint64_t>(to_drop, data.size());
    if (to_drop == 0) reply(rules, rules.refusal(refusal));
    return std::nullopt;
  }
  if (!head) {
    // The head's end is looked for only in what is new (and the three bytes before it), so a
    // head that arrives byte by byte costs its length, not its square.
    buffer.append(data);
    const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    const bool ended = std::string_view(buffer).find("\r\n\r\n", from) != std::string_view::npos;
    scanned = buffer.size();
    if (!ended) {
      if (buffer.size() > kMaxRequestHead) reply(rules, rules.refusal(431));
      return std::nullopt;
    }
    auto read = read_request_head(buffer);
    if (!read) {
      reply(rules, rules.refusal(read.error()));
      return std::nullopt;
    }
    if (!*read) return std::nullopt;
    head = std::move(**read);
    judge_head(rules);
    if (state == State::Dropping) {
      if (to_drop == 0) reply(rules, rules.refusal(refusal));
      return std::nullopt;
    }
    body.emplace(*head, rules.max_body_bytes);
    data = std::string_view(buffer).substr(head->size);
  }
  auto fed = body->feed(data);
  if (buffer.size() > 0) buffer = std::string();  // the head's bytes are read
  if (!fed) {
    reply(rules, rules.refusal(fed.error()));
    return std::nullopt;
  }
  if (!*fed) {
    if (head->expect_continue && !continued) {
      // The client waits for this before it sends its body; a lost one only costs it its wait.
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      continued = true;
      (void)::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return std::nullopt;
  }
  HttpServerRequest request;
  request.method = std::move(head->method);
  request.path = std::move(head->path);
  request.headers = std::move(head->headers);
  request.body = body->take();
  body.reset();
  request.remote_addr = std::move(remote);
  return request;
}

bool Connection::displaceable(std::chrono::steady_clock::time_point now) const {
  if (fd < 0) return false;
  if (state == State::Lingering) return true;
  return (state == State::Reading || state == State::Dropping) && now - accepted >= kDisplaceAfter;
}

}  // namespace velk::net
