#include "cli/observe/observe.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "cli/observe/ui.hpp"
#include "cli/store_location.hpp"

namespace velk::cli::observe {
namespace {

using std::chrono::milliseconds;

constexpr auto kFollowInterval = std::chrono::seconds(2);
constexpr auto kForkInterval = milliseconds(500);
// The wait for input looks at the app's clock at least this often, so a clock that tests move
// by hand makes the timers due as real time does.
constexpr auto kClockSlice = milliseconds(50);

// Alt+Esc is not Esc: a key with Alt never cancels nor quits.
bool is_esc(const Key& key) {
  return key.code == Key::Code::Esc && (key.modifiers & kAlt) == 0;
}

bool is_char(const Key& key, char32_t c) {
  return key.code == Key::Code::Char && key.ch == c;
}

AppResult popup_key(ObserveApp& app, const Key& key, const ForkLauncher& launch) {
  ForkPopup& popup = *app.fork_popup;
  const bool enter = key.code == Key::Code::Enter;
  const bool esc = is_esc(key);
  if (std::holds_alternative<ForkConfirm>(popup.phase)) {
    if (enter) {
      popup.phase = ForkRunning{};
      launch(popup.parent_stream_id, popup.fork_at_step);
    } else if (esc || is_char(key, 'q')) {
      app.fork_popup.reset();
    }
  } else if (std::holds_alternative<ForkRunning>(popup.phase)) {
    if (esc) app.fork_popup.reset();  // the fork keeps running
  } else if (const auto* done = std::get_if<ForkDone>(&popup.phase)) {
    if (enter || esc) {
      const std::string new_stream = done->new_stream_id;
      app.fork_popup.reset();
      for (std::size_t i = 0; i < app.run_list.size(); ++i) {
        if (app.run_list[i].stream_id == new_stream) {
          app.selected_run = i;
          break;
        }
      }
      return app.load_selected_run();
    }
  } else if (enter || esc) {
    app.fork_popup.reset();
  }
  return {};
}

AppResult move(ObserveApp& app, int delta) {
  switch (app.focus) {
    case FocusPanel::RunsPanel:
      app.selected_run = move_index(app.selected_run, app.run_list.size(), delta);
      return app.load_selected_run();
    case FocusPanel::PipelinePanel:
      app.selected_step =
          app.graph ? move_index(app.selected_step, app.graph->nodes.size(), delta) : 0;
      return {};
    case FocusPanel::EventsPanel:
      app.selected_event = move_index(app.selected_event, app.run_events.size(), delta);
      return {};
  }
  return {};
}

}  // namespace

AppResult handle_key(ObserveApp& app, const Key& key, const ForkLauncher& launch) {
  if (app.fork_popup) return popup_key(app, key, launch);
  switch (key.code) {
    case Key::Code::Enter:
      switch (app.focus) {
        case FocusPanel::RunsPanel:
          return app.load_selected_run();
        case FocusPanel::PipelinePanel:
          app.jump_to_step_event();
          return {};
        case FocusPanel::EventsPanel:
          app.toggle_expanded();
          return {};
      }
      return {};
    case Key::Code::Up:
      return move(app, -1);
    case Key::Code::Down:
      return move(app, +1);
    case Key::Code::Tab:
      app.focus = static_cast<FocusPanel>((static_cast<int>(app.focus) + 1) % 3);
      return {};
    case Key::Code::BackTab:
      app.focus = static_cast<FocusPanel>((static_cast<int>(app.focus) + 2) % 3);
      return {};
    case Key::Code::Esc:
      if (is_esc(key)) app.should_quit = true;
      return {};
    case Key::Code::Char:
      break;
    default:
      return {};
  }
  // Characters compare as they arrive ('r' and 'R' differ); other modifiers leave a character
  // itself, except that Control alone makes 'c' the interrupt.
  if (key.ch == 'c' && key.modifiers == kControl) {
    app.should_quit = true;
    return {};
  }
  switch (key.ch) {
    case 'k':
      return move(app, -1);
    case 'j':
      return move(app, +1);
    case 'q':
      // Alt+q is a key of its own (a terminal's shortcut, a slip of the finger), not a quit.
      if ((key.modifiers & kAlt) == 0) app.should_quit = true;
      return {};
    case 'f':
      app.follow = !app.follow;
      return {};
    case 'r':
      if (auto reloaded = app.reload_runs(); !reloaded) return reloaded;
      return app.load_selected_run();
    case 'R':
      if (app.focus == FocusPanel::PipelinePanel) app.prepare_fork();
      return {};
    default:
      return {};
  }
}

AppResult apply_fork_outcome(ObserveApp& app, const ForkOutcome& outcome) {
  // Decided on arrival, before the reload can change anything.
  const bool matches = app.fork_popup &&
                       std::holds_alternative<ForkRunning>(app.fork_popup->phase) &&
                       app.fork_popup->parent_stream_id == outcome.parent_stream_id &&
                       app.fork_popup->fork_at_step == outcome.fork_at_step;
  if (auto reloaded = app.reload_runs(); !reloaded) return reloaded;
  if (matches) {
    if (outcome.result) {
      app.fork_popup->phase = ForkDone{*outcome.result, kForkedNote};
    } else {
      app.fork_popup->phase = ForkFailed{outcome.result.error()};
    }
  }
  return {};
}

CommandOutcome run_observe_loop(ObserveApp& app, Terminal& terminal, ForkChannel& channel,
                                const ForkLauncher& launch) {
  enum Source { kInput, kFollow, kOutcome, kForkTick };
  util::Clock& clock = app.clock();
  std::minstd_rand random(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  auto follow_due = clock.steady_now();  // both timers tick at once, then at their interval
  auto fork_due = follow_due;
  std::optional<TerminalEvent> pending;
  bool input_ended = false;

  const auto draw = [&](Buffer& buf) { draw_observe_ui(buf, app); };
  for (;;) {
    if (auto drawn = terminal.draw(draw); !drawn) {
      return std::unexpected(fmt::format("draw error: {}", drawn.error()));
    }
    if (app.should_quit || input_ended) return {};

    // Wait until at least one source is ready: a key already buffered, a due timer, an outcome.
    std::vector<Source> ready;
    for (;;) {
      ready.clear();
      if (!pending) {
        auto event = terminal.poll_event();
        if (!event) return std::unexpected(fmt::format("input error: {}", event.error()));
        pending = *event;
      }
      if (pending) ready.push_back(kInput);
      const auto now = clock.steady_now();
      if (now >= follow_due) ready.push_back(kFollow);
      if (now >= fork_due) ready.push_back(kForkTick);
      pollfd fds[2] = {{terminal.input_fd(), POLLIN, 0}, {channel.wake_fd(), POLLIN, 0}};
      const auto next = std::min(follow_due, fork_due);
      const int timeout =
          ready.empty()
              ? static_cast<int>(
                    std::min(std::chrono::ceil<milliseconds>(next - now), kClockSlice).count())
              : 0;
      const int polled = poll(fds, 2, std::max(timeout, 0));
      if (polled < 0 && errno != EINTR) {
        return std::unexpected(fmt::format("input error: {}", std::strerror(errno)));
      }
      if (polled > 0) {
        if (fds[1].revents & POLLIN) ready.push_back(kOutcome);
        if (!pending && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
          input_ended = true;  // the terminal has gone: the event stream ended
          break;
        }
      }
      if (!ready.empty()) break;
    }
    if (input_ended) continue;

    const Source source =
        ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
    AppResult reacted;
    switch (source) {
      case kInput: {
        const TerminalEvent event = *pending;
        pending.reset();
        if (event.kind == TerminalEvent::Kind::Key) reacted = handle_key(app, event.key, launch);
        break;
      }
      case kFollow:
        if (app.follow) {
          // Following, a run that has appeared since the last reload is the one shown.
          reacted = app.reload_runs(/*select_new=*/true);
          if (reacted) reacted = app.load_selected_run();
        }
        // Counted from the end of the reload: on a store so large that a reload takes longer
        // than the interval, keys are still served between reloads.
        follow_due = clock.steady_now() + kFollowInterval;
        break;
      case kOutcome:
        if (auto outcome = channel.try_receive()) reacted = apply_fork_outcome(app, *outcome);
        break;
      case kForkTick:
        reacted = app.refresh_fork_progress();
        fork_due = clock.steady_now() + kForkInterval;
        break;
    }
    if (!reacted) return std::unexpected(reacted.error());
  }
}

CommandOutcome cmd_observe(const std::filesystem::path& project_root,
                           const events::StoreBackend& backend,
                           const std::optional<std::string>& run, ForkRunner runner) {
  auto store = events::open_store_read_only(backend);
  if (!store) return std::unexpected(store_open_failure(store.error()));
  ObserveApp app(project_root, std::move(*store));
  if (auto reloaded = app.reload_runs(); !reloaded) return std::unexpected(reloaded.error());
  if (run) {
    for (std::size_t i = 0; i < app.run_list.size(); ++i) {
      if (app.run_list[i].stream_id == *run) {
        app.selected_run = i;
        break;
      }
    }
  }
  if (auto loaded = app.load_selected_run(); !loaded) return std::unexpected(loaded.error());

  ForkChannel channel;
  ForkTasks forks(runner ? std::move(runner) : ForkRunner(run_fork_resume), channel);
  // Opened last, so it is given back first; the forks are stopped and joined after it.
  auto terminal = open_terminal();
  if (!terminal) return std::unexpected(terminal.error());
  const ForkLauncher launch = [&](const std::string& parent, const std::string& step) {
    forks.spawn(app.project_root, parent, step);
  };
  return run_observe_loop(app, **terminal, channel, launch);
}

}  // namespace velk::cli::observe
