#include "approval/terminal_channel.hpp"

#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/approval_config.hpp"
#include "util/mutex.hpp"
#include "util/stdout_share.hpp"
#include "util/terminal_text.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace velk::approval {

namespace {

constexpr std::string_view kBanner = "--- approval required ----------------------------\n";
constexpr std::string_view kWithdrawn = "\n  (withdrawn: decided elsewhere)\n";
constexpr std::string_view kNoLongerAwaited =
    "\n  (withdrawn: the run stopped waiting for an answer; nothing was recorded)\n";
constexpr std::string_view kStdinClosed =
    "standard input is closed, so nobody could answer at this terminal";
constexpr std::string_view kEarlier =
    "  (from an earlier run: requested before this channel started)\n";

// What closes a prompt whose request `decision` decided elsewhere: the step's own deadline
// denying it is no one's answer, so the note says the time ran out and after how long.
std::string withdrawn_note(const events::Event& decision, const util::Timestamp& requested_at) {
  const auto* denied = decision.kind.get_if<events::ApprovalDenied>();
  if (denied == nullptr || denied->decided_by != "orchestrator" || denied->reason != "timeout")
    return std::string(kWithdrawn);
  const auto waited = std::chrono::floor<std::chrono::seconds>(decision.timestamp.to_sys_time() -
                                                               requested_at.to_sys_time());
  return fmt::format("\n  (withdrawn: nobody answered within {} s; the request is denied)\n",
                     std::max<std::int64_t>(waited.count(), 0));
}

// The requests of one started channel, shared by its listener and its prompter.
class PromptQueue {
 public:
  PromptQueue(std::string name, Console console, std::shared_ptr<events::EventBus> bus)
      : name_(std::move(name)),
        console_(std::move(console)),
        bus_(std::move(bus)),
        started_(util::Timestamp::now()) {}

  const std::string& name() const { return name_; }

  void add(ApprovalRequest request) {
    {
      util::MutexLock lock(mutex_);
      waiting_.push_back(std::move(request));
    }
    changed_.notify_all();
  }

  // `decision` for `approval_id` was published: nothing about it needs asking any more.
  void withdraw(const std::string& approval_id, const events::Event& decision) {
    util::MutexLock lock(mutex_);
    std::erase_if(waiting_, [&](const ApprovalRequest& r) { return r.approval_id == approval_id; });
    if (open_id_ != approval_id) return;
    withdrawn_note_ = withdrawn_note(decision, open_requested_at_);
    open_stop_.request_stop();
  }

  // The prompter's loop; returns once `stop` is requested.
  void serve(std::stop_token stop) {
    while (auto request = next(stop)) {
      ask(*request, stop);
      util::MutexLock lock(mutex_);
      open_id_.reset();
    }
  }

 private:
  // Waits for the next request and opens it; nullopt once stopped.
  std::optional<ApprovalRequest> next(const std::stop_token& stop) {
    util::MutexLock lock(mutex_);
    changed_.wait(lock, stop, [&]() REQUIRES(mutex_) { return !waiting_.empty(); });
    if (stop.stop_requested()) return std::nullopt;
    ApprovalRequest request = std::move(waiting_.front());
    waiting_.pop_front();
    open_id_ = request.approval_id;
    open_requested_at_ = request.requested_at;
    withdrawn_note_ = std::string(kWithdrawn);
    open_stop_ = std::stop_source();
    return request;
  }

  std::stop_token open_token() {
    util::MutexLock lock(mutex_);
    return open_stop_.get_token();
  }

  void ask(const ApprovalRequest& request, const std::stop_token& stop) {
    const std::stop_token open = open_token();
    // Stopping the channel closes the open prompt too.
    std::stop_callback close_on_stop(stop, [this] {
      util::MutexLock lock(mutex_);
      open_stop_.request_stop();
    });
    const auto view = request_view(*bus_->store(), request);
    if (open.stop_requested()) return;
    console_.write(prompt_block(request, view, request.requested_at < started_));
    const util::InputLine answer = console_.input->read_prompt_line(open);
    const bool withdrawn =
        answer.status == util::InputLine::Status::Stopped && !stop.stop_requested();
    // Without a line nobody answered: the denial says so, and the prompt's line is ended so
    // what the run prints next does not follow the question.
    const std::optional<std::string> unanswered = unanswered_reason(answer);
    std::string note = withdrawn    ? open_withdrawn_note()
                       : unanswered ? fmt::format("\n  (denied: {})\n", *unanswered)
                                    : std::string();
    // The decision goes on record before the prompt closes, so the note can say when it did
    // not: the step stopped waiting, or another decision came first.
    if (answer.status != util::InputLine::Status::Stopped) {
      auto published = bus_->publish_decision(
          decision_event(request, answer_approves(answer), "terminal:" + name_, unanswered));
      // Another failure leaves the step to its own deadline; nothing more can be done here.
      if (!published && published.error().cause() == events::StoreError::Cause::Withdrawn)
        note = std::string(kNoLongerAwaited);
      else if (!published && published.error().cause() == events::StoreError::Cause::Decided)
        note = std::string(kWithdrawn);
    }
    if (console_.close)
      console_.close(note);
    else if (!note.empty())
      console_.write(note);
  }

  std::string open_withdrawn_note() {
    util::MutexLock lock(mutex_);
    return withdrawn_note_;
  }

  static std::optional<std::string> unanswered_reason(const util::InputLine& answer) {
    if (answer.status == util::InputLine::Status::End) return std::string(kStdinClosed);
    if (answer.status == util::InputLine::Status::Failed)
      return fmt::format("standard input could not be read ({}), so nobody could answer",
                         std::strerror(answer.error));
    return std::nullopt;
  }

  const std::string name_;
  const Console console_;
  const std::shared_ptr<events::EventBus> bus_;
  const util::Timestamp started_;  // requests made before it come from an earlier run

  util::Mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<ApprovalRequest> waiting_ GUARDED_BY(mutex_);
  std::optional<std::string> open_id_ GUARDED_BY(mutex_);
  util::Timestamp open_requested_at_ GUARDED_BY(mutex_);
  std::string withdrawn_note_ GUARDED_BY(mutex_);  // what closes the open prompt if withdrawn
  std::stop_source open_stop_ GUARDED_BY(mutex_);
};

void listen(const std::stop_token& stop, events::Subscription& subscription, PromptQueue& queue) {
  while (auto event = subscription.recv(stop)) {
    const events::Event& e = **event;
    // The channel subscribes to these kinds only, but a subscription of every event works too:
    // look at the kind and the channel name only.
    if (const auto* request = e.kind.get_if<events::ApprovalRequested>()) {
      if (request->channel == queue.name()) queue.add(*ApprovalRequest::of(e));
    } else if (const std::string* decided = decided_approval_id(e)) {
      queue.withdraw(*decided, e);
    }
  }
}

}  // namespace

Console Console::process() {
  return Console{&util::StdinLines::process(),
                 [](std::string_view block) { util::StdoutShare::process().open_prompt(block); },
                 [](std::string_view note) { util::StdoutShare::process().close_prompt(note); }};
}

TerminalChannel::TerminalChannel(std::string name, Console console)
    : name_(std::move(name)), console_(std::move(console)) {}

std::expected<ApprovalChannelHandle, std::string> TerminalChannel::start(
    std::shared_ptr<events::EventBus> bus) {
  // Only requests and decisions reach the listener: the rest of a run's events would each wake
  // it for nothing.
  auto subscription = bus->subscribe_own([](const events::Event& e) {
    return e.kind.get_if<events::ApprovalRequested>() != nullptr ||
           decided_approval_id(e) != nullptr;
  });
  auto queue = std::make_shared<PromptQueue>(name_, console_, std::move(bus));
  try {
    std::jthread prompter([queue](std::stop_token stop) {
      try {
        queue->serve(stop);
      } catch (...) {
        // The prompter ends; the requests left are decided by their steps' deadlines.
      }
    });
    // The listener owns the prompter, so the handle lists one task and stopping it ends both.
    std::jthread listener([queue, subscription = std::move(subscription),
                           prompter = std::move(prompter)](std::stop_token stop) mutable {
      try {
        listen(stop, subscription, *queue);
      } catch (...) {
        // Nothing is taken any more; the prompter still finishes with the queue.
      }
      prompter.request_stop();
      prompter.join();
    });
    std::vector<std::jthread> tasks;
    tasks.push_back(std::move(listener));
    return ApprovalChannelHandle(name_, std::move(tasks));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

TerminalChannelFactory::TerminalChannelFactory(Console console) : console_(std::move(console)) {}

std::expected<std::unique_ptr<ApprovalChannel>, plugin::PluginBuildError>
TerminalChannelFactory::build(std::string name, config::yaml::Node config) const {
  // Tags say nothing about a terminal entry: read the value under them.
  config.tag.clear();
  auto checked = config::TerminalChannelConfig::from_value(config);
  if (!checked) return std::unexpected(plugin::PluginBuildError{std::move(checked.error())});
  return std::make_unique<TerminalChannel>(std::move(name), console_);
}

std::string prompt_block(const ApprovalRequest& request, const RequestView& view, bool earlier) {
  std::string block = "\n";
  block += kBanner;
  block += "  run: " + run_line(view.run) + "\n";
  if (earlier) block += kEarlier;
  // A description of several lines (a shell tool's arguments follow its reason) shows each of
  // them escaped on a line of its own, the later ones indented deeper than the prompt's own
  // lines so that none can pass for one of them.
  std::string_view description = request.description;
  for (std::string_view indent = "  ";; indent = "    ") {
    const std::size_t end = description.find('\n');
    block += std::string(indent) + util::terminal_line(description.substr(0, end)) + "\n";
    if (end == std::string_view::npos) break;
    description.remove_prefix(end + 1);
  }
  for (const auto& field : view.subject)
    block +=
        "  " + util::terminal_line(field.name) + ": " + util::terminal_line(field.value) + "\n";
  if (request.explanation) block += "  reason: " + util::terminal_line(*request.explanation) + "\n";
  block += "  approve? [y/N]: ";
  return block;
}

bool answer_approves(const util::InputLine& line) {
  if (!line.is_line() || line.text.empty() || !util::is_valid_utf8(line.text)) return false;
  const std::string answer = util::to_lower_ascii(util::trim_white_space(line.text));
  return answer == "y" || answer == "yes";
}

}  // namespace velk::approval
