/*
 * Implements what all connectors share: the text forms of ConnectorError, the one thread a started
 * connector runs, a shutdown that stops many handles within one deadline, two configuration
 * helpers, and how an arrived message becomes stored events. start_task builds the handle first
 * and then the ConnectorTask, whose thread runs the body and then sets a done flag under a mutex,
 * waking any waiter on its condition variable. stop_handles cancels every handle before waiting on
 * them. MessageRecorder::record calls publish_message in a loop until the store takes the message
 * or the stop token fires.
 */
#include "connectors/connector.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/debug_quote.hpp"
#include "util/terminal_text.hpp"

namespace velk::connectors {

// The Internal case breaks out of the switch, so it and any value outside the enumerators end in
// the internal text.
std::string ConnectorError::to_string() const {
  switch (kind) {
    case Kind::InvalidConfig:
      return "invalid configuration: " + message;
    case Kind::Bind:
      return fmt::format("failed to bind listener on {}: {}", addr, source);
    case Kind::Internal:
      break;
  }
  return "internal error: " + message;
}

std::string ConnectorError::debug() const {
  using util::debug_quoted;
  switch (kind) {
    case Kind::InvalidConfig:
      return "InvalidConfig(" + debug_quoted(message) + ")";
    case Kind::Bind:
      return fmt::format("Bind {{ addr: {}, source: {} }}", debug_quoted(addr),
                         debug_quoted(source));
    case Kind::Internal:
      break;
  }
  return "Internal(" + debug_quoted(message) + ")";
}

ConnectorHandle start_task(std::string instance_name, std::string_view kind, std::stop_source token,
                           std::function<void(std::stop_token)> body) {
  ConnectorHandle handle{
      .name = std::move(instance_name), .kind = kind, .token = token, .task = {}};
  handle.task = ConnectorTask(std::move(token), std::move(body));
  return handle;
}

ConnectorTask::ConnectorTask(std::stop_source token, std::function<void(std::stop_token)> body)
    : token_(std::move(token)), state_(std::make_shared<State>()) {
  // The thread holds its own reference to the shared state, so the done flag it sets stays valid
  // when the task object is moved.
  thread_ = std::thread([state = state_, stop = token_.get_token(), body = std::move(body)] {
    try {
      body(stop);
    } catch (...) {
      // A connector reports through its events; a body that throws has simply ended.
    }
    // done is set after the body returns or throws, so finished and wait_until see the end of
    // every body.
    util::MutexLock lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
}

ConnectorTask& ConnectorTask::operator=(ConnectorTask&& other) noexcept {
  if (this != &other) {
    // The running thread is cancelled and joined first, because assigning over a joinable
    // std::thread would call std::terminate.
    cancel_and_join();
    token_ = std::move(other.token_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ConnectorTask::~ConnectorTask() {
  cancel_and_join();
}

void ConnectorTask::cancel_and_join() {
  // A default-constructed or moved-from task has no joinable thread, and one built on
  // std::nostopstate cannot be stopped.
  if (!thread_.joinable()) return;
  if (token_.stop_possible()) token_.request_stop();
  thread_.join();
}

bool ConnectorTask::finished() const {
  // A task without state never ran, so it counts as finished and waits return at once.
  if (!state_) return true;
  util::MutexLock lock(state_->mutex);
  return state_->done;
}

bool ConnectorTask::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) return true;
  const State& state = *state_;
  util::MutexLock lock(state.mutex);
  return state.cv.wait_until(lock, deadline, [&]() REQUIRES(state.mutex) { return state.done; });
}

void ConnectorTask::join() {
  if (thread_.joinable()) thread_.join();
}

std::vector<ConnectorHandle> stop_handles(std::vector<ConnectorHandle>& handles,
                                          std::chrono::milliseconds limit) {
  std::vector<ConnectorHandle> taken;
  taken.swap(handles);
  // All tokens are cancelled before any wait, so the tasks wind down together under one deadline:
  // three handles with a 500 ms limit wait about 500 ms in all, not 1500 ms.
  for (auto& h : taken) h.cancel();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<ConnectorHandle> running;
  for (auto& h : taken) {
    // Only tasks that reported done are joined, so the join does not block past the deadline.
    if (h.task.wait_until(deadline))
      h.task.join();
    else
      running.push_back(std::move(h));
  }
  return running;
}

std::expected<std::string, ConnectorError> http_method(std::string_view configured) {
  std::string method(configured);
  // Only ASCII a-z are raised: "post" becomes "POST". The error quotes the configured text, not
  // the upper-cased one.
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : char(c); });
  if (!util::ascii::is_token(method))
    return std::unexpected(
        ConnectorError::invalid_config(fmt::format("invalid HTTP method '{}'", configured)));
  return method;
}

util::Clock::Duration saturating_seconds(std::uint64_t seconds) {
  // 70 years of 365 days is 2,207,520,000 s; clamping keeps the cast to int64 and the duration
  // from overflowing, so UINT64_MAX becomes that value.
  constexpr std::uint64_t kMax = 70ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMax)));
}

namespace {

events::Event received_event(const ArrivedMessage& m) {
  auto received = events::Event::create(
      m.stream,
      events::UserMessageReceived{.content = chat::Message::user(m.text), .connector = m.instance},
      m.instance);
  received.with_correlation(m.correlation_id);
  return received;
}

events::Event request_event(const ArrivedMessage& m) {
  auto requested = events::Event::create(
      m.stream,
      events::PipelineRequested{.pipeline = *m.pipeline, .inputs = {{m.pipeline_input, m.text}}},
      m.instance);
  requested.with_correlation(m.correlation_id);
  return requested;
}

}  // namespace

events::StoreResult<void> publish_message(events::EventBus& bus, const ArrivedMessage& m) {
  std::vector<events::Event> events;
  events.push_back(received_event(m));
  // The request is added only when a pipeline is named; publish_all stores both events or neither.
  if (m.pipeline) events.push_back(request_event(m));
  auto stored = bus.publish_all(std::move(events));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

events::StoreResult<void> publish_request(events::EventBus& bus, const ArrivedMessage& m) {
  return bus.publish(request_event(m));
}

MessageRecorder::Outcome MessageRecorder::record(const ArrivedMessage& message,
                                                 std::stop_token stop) {
  // refused covers this call only; refusing_ lasts across calls, so one outage warns once however
  // many messages it refuses.
  bool refused = false;
  for (;;) {
    const events::StoreResult<void> stored = publish_message(*bus_, message);
    if (stored) {
      if (refusing_)
        std::fprintf(stderr, "%s '%s': the store records messages again\n", kind_.c_str(),
                     util::terminal_line(instance_).c_str());
      refusing_ = false;
      return refused ? Outcome::RecordedLater : Outcome::Recorded;
    }
    refused = true;
    if (!refusing_)
      std::fprintf(stderr,
                   "warning: %s '%s': the store refused a message (%s); it is offered again "
                   "every %lld s until it is on record\n",
                   kind_.c_str(), util::terminal_line(instance_).c_str(),
                   util::terminal_line(stored.error().to_string()).c_str(),
                   static_cast<long long>(kRecordRetry.count()));
    refusing_ = true;
    // The sleep returns false when `stop` is requested, and the message is then left unstored.
    if (!clock_->sleep_until(saturating_deadline(clock_->steady_now(), kRecordRetry), stop))
      return Outcome::Stopped;
  }
}

}  // namespace velk::connectors
