#include "runtime/shell_session_pool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_test_support.hpp"
#include "support/eventually.hpp"
#include "support/refusing_spawner.hpp"

namespace velk::runtime {
namespace {

using namespace std::chrono_literals;

struct PoolFixture : ::testing::Test {
  test::StoreHarness harness;
  std::shared_ptr<util::ManualClock> manual = std::make_shared<util::ManualClock>();

  std::shared_ptr<ShellSessionPool> pool(config::ShellConfig config = {},
                                         std::shared_ptr<util::Clock> clock = nullptr,
                                         bool with_bus = true) {
    if (!clock) clock = util::shared_system_clock();
    return std::make_shared<ShellSessionPool>(config, with_bus ? harness.bus : nullptr, clock);
  }

  // The pool's events of one stream as "Started" and "Closed <reason>".
  std::vector<std::string> story(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : harness.stream(key)) {
      EXPECT_EQ(e.source, "shell_pool");
      EXPECT_EQ(e.correlation_id, std::nullopt);
      if (const auto* s = e.kind.get_if<events::ShellSessionStarted>()) {
        EXPECT_EQ(s->stream_id, key);
        out.push_back("Started");
      } else if (const auto* c = e.kind.get_if<events::ShellSessionClosed>()) {
        EXPECT_EQ(c->stream_id, key);
        out.push_back("Closed " + c->reason);
      }
    }
    return out;
  }
  // The streams whose shells are on record as open (started and not yet closed), in stream
  // order, once per open shell: what the log tells of the shells a pool holds.
  std::vector<std::string> open_shells(std::string_view prefix = {}) {
    std::map<std::string, int> open;
    const auto all = harness.real->read_all_with_ids(0, 10000).value();
    for (const auto& [id, e] : all) {
      if (!e.stream_id.starts_with(prefix)) continue;
      if (e.kind.get_if<events::ShellSessionStarted>()) ++open[e.stream_id];
      if (e.kind.get_if<events::ShellSessionClosed>()) --open[e.stream_id];
    }
    std::vector<std::string> out;
    for (const auto& [stream, count] : open)
      for (int i = 0; i < count; ++i) out.push_back(stream.substr(prefix.size()));
    return out;
  }
  // The global position of the first event of `kind_tag` in stream `key`.
  std::uint64_t position(const std::string& key, std::string_view kind_tag) {
    const auto all = harness.real->read_all_with_ids(0, 10000).value();
    for (const auto& [id, e] : all) {
      if (e.stream_id == key && e.kind_tag() == kind_tag) return id;
    }
    ADD_FAILURE() << "no " << kind_tag << " in " << key;
    return 0;
  }
  static std::uint32_t started_pid(const std::vector<events::Event>& stream, std::size_t nth = 0) {
    for (const auto& e : stream) {
      if (const auto* s = e.kind.get_if<events::ShellSessionStarted>(); s && nth-- == 0) {
        return s->pid;
      }
    }
    return 0;
  }
};

ShellOutput ok(ShellResult<ShellOutput> result) {
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? *result : ShellOutput{};
}

TEST_F(PoolFixture, OneShellPerKeyStartedInTheWorkingDirectory) {
  auto p = pool();
  EXPECT_EQ(ok(p->run("run-a", "pwd", "/", 10s)).stdout_text, "/");
  ASSERT_TRUE(p->run("run-a", "cd /tmp; X=1", "/", 10s));
  EXPECT_EQ(ok(p->run("run-a", "pwd; echo $X", "/", 10s)).stdout_text, "/tmp\n1");
  EXPECT_EQ(ok(p->run("run-b", "pwd; echo ${X:-unset}", "/", 10s)).stdout_text, "/\nunset");

  EXPECT_EQ(story("run-a"), std::vector<std::string>{"Started"});
  EXPECT_EQ(story("run-b"), std::vector<std::string>{"Started"});
  const auto a = harness.stream("run-a");
  EXPECT_EQ(a[0].kind.get_if<events::ShellSessionStarted>()->shell_path, "/bin/bash");
  EXPECT_TRUE(test::process_alive(std::to_string(started_pid(a))));
  EXPECT_EQ(open_shells(), (std::vector<std::string>{"run-a", "run-b"}));
}

TEST_F(PoolFixture, FullPoolEvictsTheLeastRecentlyUsedIdleShell) {
  struct Case {
    std::size_t max_sessions;
    std::vector<std::string> runs;  // keys in order; the clock moves 1 s between them
    std::vector<std::string> idle;
    std::vector<std::pair<std::string, std::string>> evictions;  // evicted, for whom
  };
  const std::vector<Case> cases = {
      {2, {"a", "b", "a", "c"}, {"a", "c"}, {{"b", "c"}}},  // reusing a evicts nothing
      {2, {"a", "b", "c", "d"}, {"c", "d"}, {{"a", "c"}, {"b", "d"}}},
      {0, {"a", "b"}, {"b"}, {{"a", "b"}}},  // any idle shell goes, the first one too
      {1, {"a", "a", "a"}, {"a"}, {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    auto p = pool({.max_sessions = c.max_sessions}, manual);
    const std::string tag = "case" + std::to_string(round++) + "-";
    for (const auto& key : c.runs) {
      ASSERT_TRUE(p->run(tag + key, "true", "/", 10s));
      manual->advance(1s);
    }
    EXPECT_EQ(open_shells(tag), c.idle) << tag;
    for (const auto& [evicted, by] : c.evictions) {
      EXPECT_EQ(story(tag + evicted), (std::vector<std::string>{"Started", "Closed lru_evict"}));
      // The room is made before the new shell is announced.
      EXPECT_LT(position(tag + evicted, "shell_session_closed"),
                position(tag + by, "shell_session_started"));
    }
  }
}

TEST_F(PoolFixture, TimeLimitStopsTheCommandAndKeepsTheShell) {
  auto p = pool();
  ASSERT_TRUE(p->run("k", "true", "/", 10s));
  const auto pid = started_pid(harness.stream("k"));

  struct Case {
    const char* command;
    std::chrono::seconds limit;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"sleep 100", 1s, ""},
      {"echo before; sleep 100", 1s, "before"},  // what came before the limit is kept
      {"echo hi", 0s, "hi"},                     // a zero limit leaves only the drain
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto out = ok(p->run("k", c.command, "/", c.limit));
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 4s) << c.command;
    EXPECT_EQ(out.exit_code, 124) << c.command;
    EXPECT_TRUE(out.timed_out) << c.command;
    EXPECT_EQ(out.stdout_text, c.out) << c.command;
  }
  // The same shell, state and all, serves the next command.
  ASSERT_TRUE(p->run("k", "cd /tmp", "/", 10s));
  EXPECT_EQ(ok(p->run("k", "echo $$; pwd", "/", 10s)).stdout_text, std::to_string(pid) + "\n/tmp");
  EXPECT_EQ(story("k"), std::vector<std::string>{"Started"});
}

TEST_F(PoolFixture, CommandThatOutlivesTheDrainCostsTheShell) {
  auto p = pool();
  // The shell ignores TERM and so does its child: only the kill after the drain ends them.
  auto out = p->run("k", "trap '' TERM; sleep 100", "/", 1s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "command timed out after 1s");
  EXPECT_TRUE(open_shells().empty());
  EXPECT_FALSE(test::process_alive(std::to_string(started_pid(harness.stream("k")))));

  EXPECT_TRUE(p->run("k", "true", "/", 10s));
  EXPECT_EQ(story("k"), (std::vector<std::string>{"Started", "Closed timeout", "Started"}));
}

// Every shell on record as started is on record as closed, however it ends.
TEST_F(PoolFixture, AnExitedShellIsRecordedClosedAndReplaced) {
  auto p = pool();
  auto out = p->run("k", "exit", "/", 10s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ShellSessionError::Kind::Died);
  EXPECT_TRUE(open_shells().empty());
  EXPECT_EQ(ok(p->run("k", "echo new", "/", 10s)).stdout_text, "new");
  EXPECT_EQ(story("k"), (std::vector<std::string>{"Started", "Closed exited", "Started"}));
}

// Runs that share a stream (webhook callers naming one stream, a cron's runs) never share a
// shell: no directory, variable or job of one reaches the other, and each run's end closes
// only its own shell.
TEST_F(PoolFixture, RunsSharingAStreamHaveShellsOfTheirOwn) {
  auto p = pool();
  const ShellOwner first("shared", util::Uuid::new_v4());
  const ShellOwner second("shared", util::Uuid::new_v4());
  ASSERT_TRUE(p->run(first, "cd /tmp; X=first", "/", 10s));
  const auto seen = ok(p->run(second, "pwd; echo \"[$X]\"; echo $$", "/", 10s)).stdout_text;
  EXPECT_TRUE(seen.starts_with("/\n[]\n")) << seen;
  EXPECT_NE(seen.substr(std::string("/\n[]\n").size()),
            std::to_string(started_pid(harness.stream("shared"))));
  p->close_session(first, "workflow_end");
  EXPECT_EQ(ok(p->run(second, "pwd", "/", 10s)).stdout_text, "/");
  EXPECT_EQ(open_shells(), std::vector<std::string>{"shared"});
  p->close_session(second, "workflow_end");
  EXPECT_EQ(story("shared"), (std::vector<std::string>{"Started", "Started", "Closed workflow_end",
                                                       "Closed workflow_end"}));
}

// A command cut short by the stop costs its shell, on record; so does the end of the pool.
TEST_F(PoolFixture, ShellsEndedByTheStopOrWithThePoolAreRecordedClosed) {
  auto p = pool();
  ASSERT_TRUE(p->run("idle", "true", "/", 10s));
  std::stop_source stop;
  std::jthread stopper([&] {
    ASSERT_TRUE(velk::testing::eventually([&] { return !harness.stream("busy").empty(); }));
    stop.request_stop();
  });
  auto out = p->run("busy", "trap '' TERM; sleep 100", "/", 100s, stop.get_token());
  ASSERT_FALSE(out);
  EXPECT_EQ(story("busy"), (std::vector<std::string>{"Started", "Closed stopped"}));
  p.reset();
  EXPECT_EQ(story("idle"), (std::vector<std::string>{"Started", "Closed shutdown"}));
}

TEST_F(PoolFixture, CloseSessionEndsOnlyAnIdleShell) {
  auto p = pool();
  p->close_session("nobody", "workflow_end");  // nothing to close, nothing published
  EXPECT_TRUE(harness.stream("nobody").empty());

  ASSERT_TRUE(p->run("k", "true", "/", 10s));
  const auto pid = std::to_string(started_pid(harness.stream("k")));
  p->close_session("k", "workflow_end");
  EXPECT_FALSE(test::process_alive(pid));
  EXPECT_EQ(story("k"), (std::vector<std::string>{"Started", "Closed workflow_end"}));

  // While its command runs the session is not in the map: the close finds nothing and the
  // session goes back afterwards. The command runs until the close has been tried.
  const auto closed = harness.dir.file("closed");
  std::jthread busy([&] {
    EXPECT_TRUE(
        p->run("busy", "until [ -e '" + closed.string() + "' ]; do sleep 0.01; done", "/", 60s));
  });
  EXPECT_TRUE(velk::testing::eventually([&] { return !harness.stream("busy").empty(); }));
  p->close_session("busy", "workflow_end");
  std::ofstream(closed).put('x');
  busy.join();
  EXPECT_EQ(story("busy"), std::vector<std::string>{"Started"});
  // Back in the pool: the next command of the owner runs in that same shell.
  EXPECT_EQ(ok(p->run("busy", "echo $$", "/", 10s)).stdout_text,
            std::to_string(started_pid(harness.stream("busy"))));
}

TEST_F(PoolFixture, ReaperClosesShellsIdleLongerThanTheTimeout) {
  auto p = pool({.idle_timeout_seconds = 600}, manual);
  ASSERT_TRUE(p->run("old", "true", "/", 10s));
  manual->advance(50s);
  ASSERT_TRUE(p->run("young", "true", "/", 10s));
  manual->advance(550s);
  p->reap_idle();  // old: exactly 600 s, young: 550 s
  EXPECT_EQ(open_shells(), (std::vector<std::string>{"old", "young"}));
  manual->advance(50s);
  p->reap_idle();  // old: 650 s, young: exactly 600 s
  EXPECT_EQ(open_shells(), std::vector<std::string>{"young"});
  EXPECT_EQ(story("old"), (std::vector<std::string>{"Started", "Closed idle"}));
  EXPECT_EQ(story("young"), std::vector<std::string>{"Started"});
}

TEST_F(PoolFixture, ReaperSweepsEverySixtySecondsWhileThePoolLives) {
  auto p = pool({.idle_timeout_seconds = 30}, manual);
  auto reaper = std::make_unique<ShellIdleReaper>(p, manual);
  ASSERT_TRUE(p->run("k", "true", "/", 10s));
  auto wait_for_sleeper = [&] {
    for (int i = 0; i < 60000 && manual->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(manual->sleepers(), 1);
  };
  wait_for_sleeper();
  manual->advance(59s);  // idle 59 s, but no sweep before 60 s: the reaper still sleeps
  EXPECT_EQ(manual->sleepers(), 1);
  EXPECT_EQ(open_shells(), std::vector<std::string>{"k"});
  manual->advance(1s);
  for (int i = 0; i < 60000 && story("k").size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(story("k"), (std::vector<std::string>{"Started", "Closed idle"}));

  // The reaper never keeps the pool alive, and ends once it is gone. It lets go of the pool
  // before it sleeps again.
  wait_for_sleeper();
  std::weak_ptr<ShellSessionPool> weak = p;
  p.reset();
  EXPECT_TRUE(weak.expired());
  manual->advance(60s);
  reaper.reset();  // joins
}

TEST_F(PoolFixture, PoolWithoutBusPublishesNothing) {
  auto p = pool({.max_sessions = 0}, nullptr, /*with_bus=*/false);
  ASSERT_TRUE(p->run("a", "true", "/", 10s));
  ASSERT_TRUE(p->run("b", "true", "/", 10s));
  p->close_session("b", "workflow_end");
  EXPECT_EQ(harness.real->max_global_id().value(), 0u);
}

// A text bash would die of is answered by bash's own parser before any shell sees it: the shell
// that holds the earlier commands' directory goes on serving, and a zero time limit does not
// stop the check.
TEST_F(PoolFixture, ATextBashCannotParseNeverReachesTheShell) {
  auto p = pool();
  ASSERT_TRUE(p->run("k", "cd /tmp", "/", 10s));
  for (const auto limit : {10s, 0s}) {
    auto out = ok(p->run("k", "echo $(ls (x))", "/", limit));
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_FALSE(out.timed_out);
    EXPECT_NE(out.stderr_text.find("syntax error"), std::string::npos) << out.stderr_text;
  }
  EXPECT_EQ(ok(p->run("k", "pwd", "/", 10s)).stdout_text, "/tmp");
  EXPECT_EQ(story("k"), std::vector<std::string>{"Started"});
}

// The folder of an owner's shell follows its cds, links resolved; without a shell there is none.
TEST_F(PoolFixture, TheFolderOfAShellFollowsItsCds) {
  auto p = pool();
  EXPECT_EQ(p->working_directory("k"), std::nullopt);
  ASSERT_TRUE(p->run(
      "k", "cd /tmp && mkdir -p velk-folder-a && ln -sfn velk-folder-a velk-folder-b", "/", 10s));
  EXPECT_EQ(p->working_directory("k"), std::filesystem::canonical("/tmp"));
  ASSERT_TRUE(p->run("k", "cd velk-folder-b", "/", 10s));
  EXPECT_EQ(p->working_directory("k"), std::filesystem::canonical("/tmp/velk-folder-a"));
  EXPECT_EQ(p->working_directory("other"), std::nullopt);
  p->close_session("k", "workflow_end");
  EXPECT_EQ(p->working_directory("k"), std::nullopt);
}

// The gate asks the shell's parser first; a text found to parse is not parsed again when it runs.
TEST_F(PoolFixture, ParsesAsksTheShellsOwnParser) {
  auto p = pool();
  EXPECT_EQ(p->parses("echo x)"), false);
  EXPECT_EQ(p->parses("echo $(ls (x))"), false);
  EXPECT_EQ(p->parses("echo x; (ls)"), true);
  EXPECT_EQ(ok(p->run("k", "echo x; (echo y)", "/", 10s)).stdout_text, "x\ny");
  auto refused = ok(p->run("k", "echo x)", "/", 10s));
  EXPECT_EQ(refused.exit_code, 2);
  auto failing = pool({.shell_path = "/nonexistent/bash"});
  EXPECT_FALSE(failing->parses("echo x"));
  // Asked once by the gate, the parser is not asked again by the run: one parser, one shell.
  auto counting = std::make_shared<velk::testing::RefusingSpawner>(100);
  auto q = std::make_shared<ShellSessionPool>(config::ShellConfig{}, harness.bus,
                                              util::shared_system_clock(), counting);
  ASSERT_EQ(q->parses("echo z"), true);
  EXPECT_EQ(counting->asked().size(), 1u);
  EXPECT_EQ(ok(q->run("k", "echo z", "/", 10s)).stdout_text, "z");
  EXPECT_EQ(counting->asked().size(), 2u);
  EXPECT_EQ(ok(q->run("k", "echo z", "/", 10s)).stdout_text, "z");
  EXPECT_EQ(counting->asked().size(), 3u);  // a second run of the text is parsed again
}

TEST_F(PoolFixture, SpawnFailureIsReturnedAndNothingIsPublished) {
  auto p = pool({.shell_path = "/nonexistent/bash"});
  auto out = p->run("k", "true", "/", 10s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "failed to spawn shell: No such file or directory");
  out = pool()->run("k", "true", "/nonexistent/dir", 10s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ShellSessionError::Kind::SpawnFailed);
  EXPECT_TRUE(harness.stream("k").empty());
}

TEST_F(PoolFixture, AFailedSpawnIsReportedAsAMissingShellIs) {
  auto refusing = std::make_shared<velk::testing::RefusingSpawner>();
  ShellSessionPool p(config::ShellConfig{}, harness.bus, util::shared_system_clock(), refusing);
  auto out = p.run("k", "true", "/", 10s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "failed to spawn shell: No such file or directory");
  ASSERT_EQ(refusing->asked().size(), 1u);
  EXPECT_EQ(refusing->asked()[0].front(), config::ShellConfig{}.shell_path);
  EXPECT_TRUE(harness.stream("k").empty());
}

TEST_F(PoolFixture, ConcurrentCommandsOfOneKeyGetShellsOfTheirOwn) {
  auto p = pool();
  // Each command marks its shell's arrival and waits for the other's, so the two overlap.
  const auto arrived = harness.dir.file("arrived");
  std::filesystem::create_directory(arrived);
  const std::string both = "touch '" + arrived.string() + "/'$$; until [ \"$(ls '" +
                           arrived.string() +
                           "' | wc -l)\" -ge 2 ]; do sleep 0.01; done; echo done";
  std::vector<std::jthread> runs;
  for (int i = 0; i < 2; ++i) {
    runs.emplace_back([&] { EXPECT_EQ(ok(p->run("k", both, "/", 60s)).stdout_text, "done"); });
  }
  runs.clear();
  EXPECT_EQ(story("k"), (std::vector<std::string>{"Started", "Started", "Closed replaced"}));
  EXPECT_EQ(open_shells(), std::vector<std::string>{"k"});  // the other one was closed
}

TEST(TerminateChildren, SignalsOnlyTheDirectChildren) {
  auto session = ShellSession::spawn("k", "/", "/bin/bash", false).value();
  const auto pid = static_cast<pid_t>(*session->process_id());
  ASSERT_TRUE(session->send("id", frame_command("sleep 30")));
  // The command starts once the shell has taken it, which a loaded machine may delay, and a
  // signal that reaches bash's child before it has become sleep can be lost: signal the direct
  // children again until the command has ended, on a deadline.
  const auto until = util::system_clock().steady_now() + 20s;
  std::optional<ShellResult<ShellOutput>> out;
  while (!out && util::system_clock().steady_now() < until) {
    terminate_children(pid);
    out = session->read_until_sentinel("id", util::system_clock().steady_now() + 20ms);
  }
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->exit_code, 128 + SIGTERM);
  EXPECT_TRUE(session->is_running());
  EXPECT_EQ(terminate_children(pid), 0u);  // an idle shell has no children
}

// The sweep reads /proc/<pid>/stat of every process; one that ends between the open and the
// read is skipped, not an error that would end the tool call (and lose its shell's record).
TEST(TerminateChildren, ProcessesEndingDuringTheSweepAreSkipped) {
  constexpr pid_t kNoSuchParent = 4'194'305;  // above the kernel's largest pid: signals nothing
  auto session = ShellSession::spawn("churn", "/", "/bin/bash", false).value();
  ASSERT_TRUE(session->send(
      "id",
      frame_command(
          "for i in 1 2 3 4; do (while [ $SECONDS -lt 3 ]; do /bin/true; done) & done; wait")));
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  std::size_t sweeps = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_NO_THROW(terminate_children(kNoSuchParent));
    ++sweeps;
  }
  EXPECT_GT(sweeps, 0u);
  session->terminate_and_wait();
}

}  // namespace
}  // namespace velk::runtime
