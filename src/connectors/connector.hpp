#pragma once
// What every connector shares: the two interfaces (inputs publish what arrives, outputs forward
// chosen events), the context a connector is started with, the handle a started one returns,
// their common error, and the one task each started connector runs.
//
// Start protocol, followed by every connector: `start` does the preparation that can fail (read
// a file, bind a listener, check a method, subscribe to the bus) and returns a ConnectorError
// with nothing running when it fails; otherwise it spawns exactly one thread and returns its
// handle. The holder stops a connector by cancelling the handle's token and waiting for its
// task; dropping a handle does both, so no connector thread outlives its handle.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/bus.hpp"
#include "plugin/plugin_registry.hpp"
#include "util/clock.hpp"
#include "util/mutex.hpp"
#include "util/os_error.hpp"

namespace velk::connectors {

class CursorStore;
class RequestLedger;
class RunBacklog;

// The values every `start` receives; a connector keeps copies of what it needs.
struct ConnectorContext {
  std::filesystem::path project_root;  // relative paths of an entry are resolved against it
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<CursorStore> cursor_store;
  // Every wait and timestamp of a connector goes through this clock.
  std::shared_ptr<util::Clock> clock = util::shared_system_clock();
  // The service's queue of waiting runs; none outside a service (nothing is ever refused).
  std::shared_ptr<const RunBacklog> backlog;
  // The correlation ids the service has on record; none outside a service (nothing is checked).
  std::shared_ptr<RequestLedger> ledger;
  // Whether outputs keep their position in `cursor_store` and resume after it at the next
  // start (the service); otherwise each start begins at the store's end and keeps nothing.
  bool keep_output_cursor = false;
};

// The error of building and starting a connector. Shown as "invalid configuration: {}",
// "failed to bind listener on {}: {}" or "internal error: {}".
struct ConnectorError {
  enum class Kind { InvalidConfig, Bind, Internal };

  Kind kind = Kind::Internal;
  std::string message{};  // InvalidConfig, Internal
  std::string addr{};     // Bind: the address in standard form (127.0.0.1:8080)
  std::string source{};   // Bind: the operating system's error text

  static ConnectorError invalid_config(std::string message) {
    return {.kind = Kind::InvalidConfig, .message = std::move(message)};
  }
  static ConnectorError bind(std::string addr, std::string source) {
    return {.kind = Kind::Bind, .addr = std::move(addr), .source = std::move(source)};
  }
  static ConnectorError internal(std::string message) {
    return {.kind = Kind::Internal, .message = std::move(message)};
  }

  std::string to_string() const;
  // The structural debug form: InvalidConfig("..."), Bind { addr: "...", source: "..." }.
  std::string debug() const;
  bool operator==(const ConnectorError&) const = default;
};

// The one thread of a started connector. Its body receives the handle's token; it must return
// soon after the token is cancelled. The destructor cancels the token and joins.
class ConnectorTask {
 public:
  ConnectorTask() = default;
  ConnectorTask(std::stop_source token, std::function<void(std::stop_token)> body);
  ConnectorTask(ConnectorTask&&) noexcept = default;
  ConnectorTask& operator=(ConnectorTask&&) noexcept;
  ConnectorTask(const ConnectorTask&) = delete;
  ConnectorTask& operator=(const ConnectorTask&) = delete;
  ~ConnectorTask();

  // True once the body has returned (also for a task that never ran).
  bool finished() const;
  // Waits until the body has returned or `deadline` passes on the steady clock; true when it
  // returned. Real time on purpose: this bounds a shutdown, it is no timer of the connector.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Waits for the body to return and joins the thread (without cancelling it).
  void join();

 private:
  void cancel_and_join();

  struct State {
    mutable util::Mutex mutex;
    mutable std::condition_variable_any cv;
    bool done GUARDED_BY(mutex) = false;
  };
  std::stop_source token_{std::nostopstate};
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// What a successful `start` returns.
struct ConnectorHandle {
  std::string name;       // the instance name
  std::string_view kind;  // the connector's kind literal
  std::stop_source token;
  ConnectorTask task;

  // Cancels the token; the task ends at its next look at it.
  void cancel() { token.request_stop(); }
};

// How every holder stops started connectors and outputs: takes all of `handles` (leaving it
// empty), cancels every token first, then waits for all tasks until one deadline `limit` away
// and joins those that ended. Returns the handles whose tasks were still running at the
// deadline, cancelled and not joined, in their order: the caller keeps them for as long as it
// can wait (dropping one joins it; the connectors' waits watch their token, so a join waits for
// at most the call in progress).
std::vector<ConnectorHandle> stop_handles(std::vector<ConnectorHandle>& handles,
                                          std::chrono::milliseconds limit);

// How every connector and output starts: the handle named `instance_name` of kind `kind`, whose
// task runs `body` on a thread of its own until `token` is cancelled.
ConnectorHandle start_task(std::string instance_name, std::string_view kind, std::stop_source token,
                           std::function<void(std::stop_token)> body);

class InputConnector {
 public:
  virtual ~InputConnector() = default;
  // The kind literal ("cron", "stdin", "file_read", "http_poll", "http_inbound").
  virtual std::string_view name() const = 0;
  virtual std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                               ConnectorContext context) const = 0;
};

class OutputConnector {
 public:
  virtual ~OutputConnector() = default;
  // The kind literal ("stdout", "file_append", "http_post").
  virtual std::string_view name() const = 0;
  // Subscribes to the bus before it returns, so an event published afterwards reaches it
  // (OutputFeedTest.ABurstIsDeliveredWholeAndInOrder).
  virtual std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                               ConnectorContext context) const = 0;
};

// The configured HTTP method of a connector or output in upper case. Fails with InvalidConfig
// "invalid HTTP method '{}'" (the configured text) when it is no HTTP token.
std::expected<std::string, ConnectorError> http_method(std::string_view configured);

// A count of seconds from a configuration as a duration, saturating at about 70 years instead of
// overflowing.
util::Clock::Duration saturating_seconds(std::uint64_t seconds);
using util::os_error_text;
using util::saturating_deadline;

using InputFactory = plugin::PluginFactory<InputConnector>;
using OutputFactory = plugin::PluginFactory<OutputConnector>;

// The events of one arrived message: UserMessageReceived (the text as a user message,
// `connector` = the instance name) and, only when `pipeline` is set, PipelineRequested
// {pipeline, {pipeline_input: text}}; both on `stream` with `source` = the instance name under
// one correlation id.
struct ArrivedMessage {
  std::string stream;
  std::string instance;
  std::string text;
  std::optional<std::string> pipeline;
  std::string pipeline_input;
  util::Uuid correlation_id;
};

// The message of an input whose configuration names its stream (`stream_id`, by default the
// instance's name), pipeline and pipeline input; each message gets a correlation id of its own.
template <typename Config>
ArrivedMessage configured_message(const Config& config, const std::string& instance,
                                  std::string text) {
  return ArrivedMessage{.stream = config.stream_id.value_or(instance),
                        .instance = instance,
                        .text = std::move(text),
                        .pipeline = config.pipeline,
                        .pipeline_input = config.pipeline_input,
                        .correlation_id = util::Uuid::new_v4()};
}

// Publishes the events of `message` in one atomic append (EventBus::publish_all): the message and
// its request are stored together or not at all, so an input that offers a refused message again
// never records its UserMessageReceived twice
// (HttpInboundTest.ARetryAfterARefusedRequestRecordsOnePair). Returns the store's failure.
events::StoreResult<void> publish_message(events::EventBus& bus, const ArrivedMessage& message);

// How long an input waits before it offers the store a message it refused again.
inline constexpr std::chrono::seconds kRecordRetry{2};

// How an input that cannot refuse what arrives (a timer, a line, a file) puts its messages on
// record: a message counts as taken only once its events are stored. While the store refuses,
// the message is offered again every kRecordRetry on the connector's clock; the first refusal of an
// outage is warned about once on standard error, naming the input, and the first message stored
// after it says the store records again
// (CronConnectorTest.AFiringTheStoreRefusesFiresOnceWhenItIsTakenAndIsKeptOnlyThen,
// StdinTest.ALineTheStoreRefusesIsRecordedOnceItIsTaken).
// One recorder per connector task; not shared between threads.
class MessageRecorder {
 public:
  enum class Outcome {
    Recorded,       // stored at the first offer
    RecordedLater,  // stored after the store refused it at least once
    Stopped,        // `stop` came before the store took it; the caller says what was lost
  };

  MessageRecorder(std::shared_ptr<events::EventBus> bus, std::string kind, std::string instance,
                  std::shared_ptr<util::Clock> clock)
      : bus_(std::move(bus)),
        kind_(std::move(kind)),
        instance_(std::move(instance)),
        clock_(std::move(clock)) {}

  Outcome record(const ArrivedMessage& message, std::stop_token stop);

 private:
  std::shared_ptr<events::EventBus> bus_;
  std::string kind_;  // the input's kind literal, for the warnings
  std::string instance_;
  std::shared_ptr<util::Clock> clock_;
  bool refusing_ = false;  // the last offer was refused and warned about
};
// Publishes only the `PipelineRequested` of `message` (which must name a pipeline): for a message
// whose `UserMessageReceived` an earlier version recorded alone.
events::StoreResult<void> publish_request(events::EventBus& bus, const ArrivedMessage& message);

}  // namespace velk::connectors
