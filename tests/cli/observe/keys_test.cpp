/*
 * Drives the observer through handle_key, apply_fork_outcome, run_observe_loop and ForkTasks on a
 * project with two recorded diamond runs, checking what each key does to an ObserveApp. The
 * fixture's launch callback records the parent stream and step it is called with, so tests can see
 * which fork a key asked for. The key tests cover raw terminal bytes, focus cycling, quitting,
 * per-panel moves, follow and refresh, the fork popup's phases and a store that breaks
 * mid-session. The loop test feeds keys through a pipe and moves a manual clock to show that the
 * timers read the app's clock. The ForkTasks test shows that quitting stops a hanging fork without
 * sending its outcome.
 */
#include "cli/observe/observe.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "observe_fixture.hpp"
#include "util/clock.hpp"

namespace velk::cli::observe {
namespace {

using testing::ObserveFixture;
using Code = Key::Code;

class ObserveKeys : public ObserveFixture {
 protected:
  // run-new starts 100 seconds after run-old and has all four steps, so it is listed first.
  // run-old covers only gather and left.
  void SetUp() override {
    ObserveFixture::SetUp();
    add_run("run-old", 0, {"gather", "left"});
    add_run("run-new", 100, {"gather", "left", "right", "write"});
  }
  // A ready app has reloaded the run list and loaded the first, newest run. The EXPECTs mark a
  // failure but still return the app.
  ObserveApp ready() {
    auto app = make_app();
    EXPECT_TRUE(app.reload_runs());
    EXPECT_TRUE(app.load_selected_run());
    return app;
  }
  // Every key goes through handle_key with the recording launcher, so a confirmed fork appends its
  // parent and step to launched.
  AppResult press(ObserveApp& app, Key key) { return handle_key(app, key, launch); }

  std::vector<std::pair<std::string, std::string>> launched;
  ForkLauncher launch = [this](const std::string& parent, const std::string& step) {
    launched.emplace_back(parent, step);
  };
};

TEST_F(ObserveKeys, KeyCodesFromRawTerminalBytes) {
  struct Case {
    char32_t byte;
    Key key;
  };
  // Carriage return is Enter, but line feed comes back as Ctrl+J. Control bytes map to Ctrl plus
  // their letter: 0x03 gives Ctrl+C and 0x11 gives Ctrl+Q. 0x1B is Esc and 0x7F is Backspace.
  // Printable and non-ASCII code points stay plain characters with no modifier.
  for (const auto& c :
       {Case{'\r', Key::of(Code::Enter)}, Case{'\n', Key::character('j', kControl)},
        Case{'\t', Key::of(Code::Tab)}, Case{0x1B, Key::of(Code::Esc)},
        Case{0x7F, Key::of(Code::Backspace)}, Case{0x03, Key::character('c', kControl)},
        Case{0x11, Key::character('q', kControl)}, Case{'R', Key::character('R')},
        Case{U'é', Key::character(U'é')}}) {
    // Printing the byte as a number names the failing case.
    EXPECT_EQ(key_from_char(c.byte), c.key) << static_cast<int>(c.byte);
  }
}

TEST_F(ObserveKeys, FocusMovesAndQuitKeys) {
  auto app = ready();
  // Tab cycles from Runs to Pipeline, then Events, then back to Runs. Shift+BackTab walks the same
  // ring backwards.
  for (auto expected :
       {FocusPanel::PipelinePanel, FocusPanel::EventsPanel, FocusPanel::RunsPanel}) {
    ASSERT_TRUE(press(app, Key::of(Code::Tab)));
    EXPECT_EQ(app.focus, expected);
  }
  for (auto expected :
       {FocusPanel::EventsPanel, FocusPanel::PipelinePanel, FocusPanel::RunsPanel}) {
    ASSERT_TRUE(press(app, Key::of(Code::BackTab, kShift)));
    EXPECT_EQ(app.focus, expected);
  }

  struct Quit {
    Key key;
    bool quits;
  };
  // Only bare q, bare Esc, Ctrl+C and Ctrl+Q quit. Adding Shift or Alt to Ctrl+C stops it
  // quitting, and a capital Q, a bare c, Left, Function and Ctrl+J do not quit either.
  for (const auto& q :
       {Quit{Key::character('q'), true}, Quit{Key::of(Code::Esc), true},
        Quit{Key::character('c', kControl), true}, Quit{Key::character('q', kControl), true},
        Quit{Key::character('c', kControl | kShift), false},
        Quit{Key::character('c', kControl | kAlt), false}, Quit{Key::character('Q'), false},
        Quit{Key::character('c'), false}, Quit{Key::of(Code::Left), false},
        Quit{Key::of(Code::Function), false},
        // A key with Alt never quits: not Alt+Esc, not Alt+q, not the letters that move.
        Quit{Key::of(Code::Esc, kAlt), false}, Quit{Key::character('q', kAlt), false},
        Quit{Key::character('j', kAlt), false}, Quit{Key::character('f', kAlt), false},
        Quit{Key::character('r', kAlt), false}, Quit{Key::character('k', kAlt), false},
        Quit{Key::character('x', kAlt), false}, Quit{Key::character('j', kControl), false}}) {
    // Each key gets a fresh app, so a quit set by one case cannot leak into the next.
    auto fresh = ready();
    ASSERT_TRUE(press(fresh, q.key));
    EXPECT_EQ(fresh.should_quit, q.quits)
        << static_cast<int>(q.key.ch) << " " << int(q.key.modifiers);
  }
}

TEST_F(ObserveKeys, MovesPerPanelReloadTheRunOnlyInTheRunsPanel) {
  auto app = ready();
  // The list is newest first, so index 0 is run-new.
  ASSERT_EQ(app.run_list[0].stream_id, "run-new");
  // Up on the first run keeps it but reloads it: the event selection goes back to 0.
  app.selected_event = 3;
  ASSERT_TRUE(press(app, Key::of(Code::Up)));
  EXPECT_EQ(app.selected_run, 0u);
  EXPECT_EQ(app.selected_event, 0u);
  // In the Runs panel, j moves to run-old and loads its events. Down on the last run then stays
  // put.
  ASSERT_TRUE(press(app, Key::character('j')));
  EXPECT_EQ(app.selected_run, 1u);
  EXPECT_EQ(app.run_events.front().stream_id, "run-old");
  ASSERT_TRUE(press(app, Key::of(Code::Down)));
  EXPECT_EQ(app.selected_run, 1u);

  // In the Pipeline panel the same moves change selected_step and not the run: Down and then j go
  // from gather to right, at index 2.
  app.focus = FocusPanel::PipelinePanel;
  ASSERT_TRUE(press(app, Key::of(Code::Down)));
  ASSERT_TRUE(press(app, Key::character('j')));
  EXPECT_EQ(app.selected_step, 2u);
  ASSERT_TRUE(press(app, Key::character('K')));  // capitals do nothing
  EXPECT_EQ(app.selected_step, 2u);
  ASSERT_TRUE(press(app, Key::of(Code::Enter)));  // right never started in run-old
  EXPECT_EQ(app.focus, FocusPanel::PipelinePanel);
  ASSERT_TRUE(press(app, Key::character('k')));
  ASSERT_TRUE(press(app, Key::of(Code::Enter)));  // left did: its first event
  EXPECT_EQ(app.focus, FocusPanel::EventsPanel);
  // Event 5 is left's start in run-old. Indices 0 to 4 are the request, the workflow start, and
  // gather's start, model call and completion.
  EXPECT_EQ(app.selected_event, 5u);

  // Enter in the Events panel adds the selected index to expanded. Down then moves the event, and
  // the selected run stays the same.
  ASSERT_TRUE(press(app, Key::of(Code::Enter)));
  EXPECT_EQ(app.expanded, (std::vector<std::size_t>{5}));
  ASSERT_TRUE(press(app, Key::of(Code::Down)));
  EXPECT_EQ(app.selected_event, 6u);
  EXPECT_EQ(app.selected_run, 1u);
}

TEST_F(ObserveKeys, FollowAndRefresh) {
  auto app = ready();
  ASSERT_TRUE(press(app, Key::character('f')));
  EXPECT_TRUE(app.follow);
  // run-newest is newer than both recorded runs, so it will take index 0 once the list reloads.
  add_run("run-newest", 200, {"gather"});
  EXPECT_EQ(app.run_list.size(), 2u);  // f alone does not reload
  // r reloads the list. The selection still names run-new, even though that run now sits below
  // run-newest.
  ASSERT_TRUE(press(app, Key::character('r')));
  ASSERT_EQ(app.run_list.size(), 3u);
  EXPECT_EQ(app.run_list[app.selected_run].stream_id, "run-new");  // the selection stays
  EXPECT_EQ(app.selected_event, app.run_events.size() - 1);        // follow: the newest event
  ASSERT_TRUE(press(app, Key::character('f')));
  EXPECT_FALSE(app.follow);
}

TEST_F(ObserveKeys, ForkPopupPhasesAndTheirKeys) {
  auto app = ready();
  ASSERT_TRUE(press(app, Key::character('R')));  // Runs panel: nothing
  EXPECT_FALSE(app.fork_popup.has_value());
  app.focus = FocusPanel::PipelinePanel;
  app.selected_step = 1;
  // With left selected in the Pipeline panel, R opens the popup in its confirm phase.
  ASSERT_TRUE(press(app, Key::character('R')));
  ASSERT_TRUE(app.fork_popup.has_value());

  // Confirm: q closes the popup without quitting; every other key is the popup's.
  ASSERT_TRUE(press(app, Key::of(Code::Tab)));
  EXPECT_EQ(app.focus, FocusPanel::PipelinePanel);
  ASSERT_TRUE(press(app, Key::character('q')));
  EXPECT_FALSE(app.fork_popup.has_value());
  EXPECT_FALSE(app.should_quit);

  ASSERT_TRUE(press(app, Key::character('R')));
  // Enter confirms. The phase turns to ForkRunning, and the launcher is called once with the
  // selected run's stream and the selected step's id.
  ASSERT_TRUE(press(app, Key::of(Code::Enter)));
  EXPECT_TRUE(std::holds_alternative<ForkRunning>(app.fork_popup->phase));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (std::pair<std::string, std::string>{"run-new", "left"}));

  // Forking: q and Ctrl+C do nothing.
  ASSERT_TRUE(press(app, Key::character('q')));
  ASSERT_TRUE(press(app, Key::character('c', kControl)));
  EXPECT_FALSE(app.should_quit);
  EXPECT_TRUE(app.fork_popup.has_value());

  // A late outcome of another fork only reloads the list.
  add_run("fork-1", 300, {"left"});
  // fork-1 records a ResumeForked from run-new at left, so any reload lists it as a third run.
  add(std::string("fork-1"), events::ResumeForked{"run-new", util::Uuid{}, "left"}, 300);
  ASSERT_TRUE(apply_fork_outcome(app, ForkOutcome{"run-new", "gather", std::string("x")}));
  EXPECT_TRUE(std::holds_alternative<ForkRunning>(app.fork_popup->phase));
  EXPECT_EQ(app.run_list.size(), 3u);

  // The outcome matching both run-new and left moves the popup to ForkDone, with the new stream id
  // and the fixed note.
  ASSERT_TRUE(apply_fork_outcome(app, ForkOutcome{"run-new", "left", std::string("fork-1")}));
  const auto* done = std::get_if<ForkDone>(&app.fork_popup->phase);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->new_stream_id, "fork-1");
  EXPECT_EQ(done->note, "Forked to new stream.");
  // Forked: Esc acts like Enter and opens the new run.
  ASSERT_TRUE(press(app, Key::of(Code::Esc)));
  EXPECT_FALSE(app.fork_popup.has_value());
  EXPECT_FALSE(app.should_quit);
  // Leaving the done popup selects fork-1 in the list and loads its events.
  EXPECT_EQ(app.run_list[app.selected_run].stream_id, "fork-1");
  EXPECT_EQ(app.run_events.front().stream_id, "fork-1");

  // A failure shows its text; Esc dismisses. Esc while Forking closes the popup, and the
  // outcome then arrives to no popup.
  app.selected_step = 0;
  ASSERT_TRUE(press(app, Key::character('R')));
  ASSERT_TRUE(press(app, Key::of(Code::Enter)));
  // An error result turns the popup into ForkFailed holding the error text.
  ASSERT_TRUE(apply_fork_outcome(
      app, ForkOutcome{"fork-1", "gather", std::unexpected(std::string("nope"))}));
  ASSERT_NE(std::get_if<ForkFailed>(&app.fork_popup->phase), nullptr);
  EXPECT_EQ(std::get<ForkFailed>(app.fork_popup->phase).error_text, "nope");
  ASSERT_TRUE(press(app, Key::of(Code::Esc)));
  EXPECT_FALSE(app.fork_popup.has_value());
  ASSERT_TRUE(press(app, Key::character('R')));
  ASSERT_TRUE(press(app, Key::of(Code::Enter)));
  ASSERT_TRUE(press(app, Key::of(Code::Esc)));
  EXPECT_FALSE(app.fork_popup.has_value());
  // The popup closed while forking, so the matching outcome finds no popup and opens nothing.
  ASSERT_TRUE(apply_fork_outcome(app, ForkOutcome{"fork-1", "gather", std::string("fork-2")}));
  EXPECT_FALSE(app.fork_popup.has_value());
}

TEST_F(ObserveKeys, StoreFailureDuringAKeyIsTheKeysError) {
  auto app = ready();
  // Dropping the table makes every later read fail the way a broken store does.
  std::filesystem::path db = root_ / ".velk" / "events.db";
  auto other = events::open_store(events::SqliteBackend{db});
  ASSERT_TRUE(other.has_value());
  // The sqlite3 command-line tool must be on PATH for this step.
  ASSERT_EQ(std::system(("sqlite3 " + db.string() + " 'DROP TABLE events'").c_str()), 0);
  const auto run_count = app.run_list.size();
  // r reloads. The store error comes back as the key's result, with a fixed prefix.
  auto result = press(app, Key::character('r'));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().rfind("failed to read run events: ", 0), 0u) << result.error();
  EXPECT_EQ(app.run_list.size(), run_count);  // the old list stays
}

// A terminal whose input is a pipe the test writes keys into, one byte each; every frame is
// drawn into a buffer and reported to `on_draw`.
class ScriptedTerminal final : public Terminal {
 public:
  // The pipe is nonblocking, so reading it while empty fails at once and does not stall the loop.
  ScriptedTerminal() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~ScriptedTerminal() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::expected<void, std::string> draw(const std::function<void(Buffer&)>& fill) override {
    // Each frame draws into a fresh 120 by 40 buffer that is then dropped. Tests see frames only
    // through on_draw.
    Buffer buffer(Rect{.x = 0, .y = 0, .width = 120, .height = 40});
    fill(buffer);
    if (on_draw) on_draw();
    return {};
  }
  std::expected<std::optional<TerminalEvent>, std::string> poll_event() override {
    char c = 0;
    // Any read that does not yield one byte counts as no event this time, including the failure on
    // an empty pipe. Each byte read becomes one key through key_from_char.
    if (::read(fds_[0], &c, 1) != 1) return std::nullopt;
    return TerminalEvent{.kind = TerminalEvent::Kind::Key, .key = key_from_char(c)};
  }
  // The loop can wait on the read end for input.
  int input_fd() const override { return fds_[0]; }
  void type(char c) { ASSERT_EQ(::write(fds_[1], &c, 1), 1); }

  // on_draw runs from draw on the loop's thread, so whatever it writes for the test must be
  // atomic.
  std::function<void()> on_draw;

 private:
  // pipe2 fills fds_[0] with the read end and fds_[1] with the write end.
  int fds_[2] = {-1, -1};
};

// Polls every 2 ms on the real steady clock, not the app's clock. It gives up after 60 seconds, so
// a stuck loop fails the test instead of hanging it.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(ObserveKeys, TheLoopsTimersRunOnTheAppsClock) {
  util::ManualClock clock;
  // The app takes the manual clock, so the loop's timers advance only when the test moves that
  // clock.
  ObserveApp app(root_, store_, clock);
  ASSERT_TRUE(app.reload_runs());
  app.follow = true;
  std::atomic<int> frames{0};
  std::atomic<std::size_t> runs_shown{0};
  ScriptedTerminal terminal;
  terminal.on_draw = [&] {
    runs_shown = app.run_list.size();
    ++frames;
  };
  ForkChannel channel;
  CommandOutcome outcome;
  // The loop runs on its own thread. outcome is read only after the join.
  std::jthread loop([&] { outcome = run_observe_loop(app, terminal, channel, launch); });
  // A failed check still ends the loop, so the test never hangs.
  struct Quit {
    ScriptedTerminal& terminal;
    std::jthread& loop;
    ~Quit() {
      if (loop.joinable()) terminal.type('q');
    }
  } quit{terminal, loop};

  // The first frame, then both timers at once, each followed by a frame; then the loop waits.
  ASSERT_TRUE(eventually([&] { return frames == 3; }));
  add_run("run-late", 200, {"gather"});
  // The loop's timers read only the test clock, so the new run shows once that clock moves.
  EXPECT_EQ(runs_shown.load(), 2u);
  // Two seconds on the test clock is enough for the follow tick to fire.
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return runs_shown == 3; }));  // the follow tick reloaded
  terminal.type('q');
  loop.join();
  // q ends the loop normally, so its outcome holds a value.
  EXPECT_TRUE(outcome.has_value());
}

TEST(ForkTasksTest, EveryForkSendsOneOutcomeAndQuittingStopsTheRestSilently) {
  ForkChannel channel;
  std::atomic<int> stopped{0};
  {
    // The runner returns the new stream id or an error text. ForkTasks delivers each finished
    // result as a ForkOutcome on channel.
    ForkTasks tasks(
        [&](const std::filesystem::path&, const std::string& parent, const std::string& step,
            std::stop_token stop) -> std::expected<std::string, std::string> {
          if (step == "hang") {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait(lock, stop, [] { return false; });  // ends only on the stop
            // This line is reached only once the stop is requested, so the count proves the
            // hanging fork was stopped.
            ++stopped;
            // The value is returned, but the empty channel afterwards shows it is never sent.
            return std::string("never seen");
          }
          if (step == "bad") return std::unexpected("fork step 'bad' not found");
          return parent + "-fork";
        },
        channel);
    tasks.spawn("/p", "run-a", "ok");
    tasks.spawn("/p", "run-a", "bad");
    tasks.spawn("/p", "run-a", "hang");
    std::vector<ForkOutcome> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the two forks that finish. hang never does, so the loop ends at two outcomes or
    // after 30 seconds.
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      // The loop sleeps on wake_fd for at most 100 ms, then drains whatever try_receive holds.
      pollfd fd{channel.wake_fd(), POLLIN, 0};
      poll(&fd, 1, 100);
      while (auto outcome = channel.try_receive()) got.push_back(std::move(*outcome));
    }
    ASSERT_EQ(got.size(), 2u);
    for (const auto& outcome : got) {
      EXPECT_EQ(outcome.parent_stream_id, "run-a");
      // Outcomes may arrive in either order, so each is matched by its step.
      if (outcome.fork_at_step == "ok") {
        EXPECT_EQ(outcome.result, std::string("run-a-fork"));
      } else {
        EXPECT_EQ(outcome.fork_at_step, "bad");
        EXPECT_EQ(outcome.result.error(), "fork step 'bad' not found");
      }
    }
  }  // the observer quits: the hanging fork is stopped and joined, and sends nothing
  // Destroying tasks at the end of the scope stopped and joined the hanging fork. Its counter
  // reads 1 and nothing further reaches the channel.
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_FALSE(channel.try_receive().has_value());
}

}  // namespace
}  // namespace velk::cli::observe
