// Run summaries rebuilt from real SQLite stores, and `velk runs` printing them as a table (local
// times under a non-UTC zone) and as JSON lines.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_test_util.hpp"
#include "cli/events_command.hpp"
#include "cli/resume_command.hpp"
#include "cli/runs_command.hpp"
#include "cli/runs_data.hpp"
#include "cli/store_location.hpp"

namespace velk::cli {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::ScratchDir;

// 2026-03-14T09:26:53Z and offsets from it.
constexpr std::int64_t kBase = 1773480413;

// Builds an event on a stream with its timestamp set to an offset from kBase. The ordering and
// durations asserted below follow from these offsets.
events::Event at(std::string stream, events::EventKind kind, std::int64_t seconds,
                 std::uint32_t nanos = 0) {
  auto event = events::Event::create(std::move(stream), std::move(kind), "test");
  event.timestamp = util::Timestamp(kBase + seconds, nanos);
  return event;
}

events::PipelineRequested request(std::string pipeline,
                                  std::map<std::string, std::string> inputs = {}) {
  return {std::move(pipeline), std::move(inputs)};
}

// The third field of the completion is left empty, and the error text is optional.
events::PipelineCompleted completed(std::string pipeline, bool success,
                                    std::optional<std::string> error = std::nullopt) {
  return {std::move(pipeline), success, std::nullopt, std::move(error)};
}

// A zone 5½ hours east of UTC, written so that no zone database is needed.
class LocalZone {
 public:
  // Saves any existing TZ so the destructor can restore it, or unset it if none was set. In the
  // POSIX form, a negative offset lies east of UTC. tzset makes the C library pick up each change
  // at once.
  LocalZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "VLK-05:30", 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// When VELK_UPDATE_GOLDEN is set, the fixture is first rewritten with the actual output, so the
// comparison then passes. Otherwise the output is compared with the stored file.
void expect_golden(const std::string& actual, const std::string& name) {
  auto path = testing::fixture("cli/" + name);
  if (std::getenv("VELK_UPDATE_GOLDEN") != nullptr) testing::write_file(path, actual);
  EXPECT_EQ(actual, testing::read_file(path)) << name;
}

// Every shape a stream can take: finished, failed, running, forked, a request and completion of
// different pipelines, no request at all, equal start times, a long stream name.
std::vector<events::Event> sample_store() {
  const std::string forked_parent = "pipeline-research-0123456789abcdef0123456789";
  const std::string long_stream(60, 'x');
  std::vector<events::Event> all;
  // Request at 0.25 s and completion at 2.75 s give research-a its 2.5 s duration.
  all.push_back(at("pipeline-research-a", request("research", {{"topic", "cats"}, {"depth", "3"}}),
                   0, 250'000'000));
  all.push_back(
      at("pipeline-research-a:step:search", events::WorkflowNodeStarted{"search", ""}, 1));
  all.push_back(at("pipeline-research-a", completed("research", true), 2, 750'000'000));
  all.push_back(at("pipeline-triage-b",
                   request("triage", {{"message", std::string(41, 'm')}, {"m", "é"}}), 60));
  // Completion at 3735 s plus 1 ns, minus the request at 60 s, gives 3675 s plus 1 ns.
  all.push_back(at("pipeline-triage-b", completed("triage", false, "model timed out"), 3735, 1));
  // research-c and mixed-d both start at 120 s. This tie is broken by stream name.
  all.push_back(at("pipeline-research-c",
                   events::ResumeForked{forked_parent, util::Uuid::new_v4(), "analyze"}, 120));
  all.push_back(at("pipeline-research-c", request("research", {{"topic", "dogs"}}), 120));
  all.push_back(at("pipeline-mixed-d", request("a"), 120));
  all.push_back(at("pipeline-mixed-d", events::WorkflowStarted{"pipeline: a", 1}, 120));
  // The completion names pipeline "b" while the request named "a", so the run stays Running.
  all.push_back(at("pipeline-mixed-d", completed("b", true), 121));
  // orphan has a completion but no request, and system has only an unrelated event. Neither
  // becomes a run, leaving five.
  all.push_back(at("orphan", completed("research", true), 130));
  all.push_back(at("system", events::McpServerConnected{"fs", 3}, 131));
  all.push_back(at(long_stream, request("research"), 200));
  // The completion is stamped one second before its request. The duration stays negative (-1 s),
  // and with no error text the error stays empty.
  all.push_back(at(long_stream, completed("research", false), 199));
  return all;
}

class RunsTest : public ::testing::Test {
 protected:
  // Each test starts from a store filled with sample_store at the default store path inside the
  // scratch directory.
  void SetUp() override { testing::fill_store(default_store_file(dir.path()), sample_store()); }

  // Fails the test if the command reports an error, and returns only what went to standard output.
  std::string run(const std::optional<std::string>& pipeline, std::uint64_t limit, bool raw) {
    Capture capture;
    auto outcome = cmd_runs(pipeline, limit, raw, dir.path(), capture.console());
    EXPECT_TRUE(outcome) << outcome.error();
    return capture.out();
  }

  // Declared before dir, so the zone is in force from before SetUp until after the scratch
  // directory is gone.
  LocalZone zone;
  ScratchDir dir;
};

TEST_F(RunsTest, SummariesOfEveryStreamShape) {
  auto store = events::open_store(events::SqliteBackend{default_store_file(dir.path())});
  ASSERT_TRUE(store);
  auto runs = build_run_summaries(**store, std::nullopt);
  ASSERT_TRUE(runs) << runs.error();
  std::vector<std::string> order;
  for (const RunSummary& run : *runs) order.push_back(run.stream_id);
  // Newest first; the three runs of the same instant in ascending stream-name order.
  EXPECT_EQ(order, (std::vector<std::string>{std::string(60, 'x'), "pipeline-mixed-d",
                                             "pipeline-research-c", "pipeline-triage-b",
                                             "pipeline-research-a"}));
  // The last entry is the oldest run, research-a.
  const RunSummary& finished = runs->back();
  EXPECT_EQ(finished.status, RunStatus::Ok);
  EXPECT_EQ(finished.duration, 2500ms);
  // Inputs are shown as key=value pairs sorted by key, so depth comes before topic.
  EXPECT_EQ(finished.prompt, "depth=3 topic=cats");
  EXPECT_EQ(finished.fork, std::nullopt);

  const RunSummary& failed = (*runs)[3];
  EXPECT_EQ(failed.status, RunStatus::Failed);
  EXPECT_EQ(failed.error, "model timed out");
  EXPECT_EQ(failed.duration, 3675s + 1ns);
  // Sorted as whole texts: "m=é" before "message=…".
  EXPECT_EQ(failed.prompt, "m=é message=" + std::string(40, 'm') + "…");

  EXPECT_EQ((*runs)[1].status, RunStatus::Running);  // completion of another pipeline only
  EXPECT_EQ((*runs)[1].duration, std::nullopt);
  EXPECT_EQ((*runs)[2].fork,
            (ForkOrigin{"pipeline-research-0123456789abcdef0123456789", "analyze"}));
  // The long stream: its completion failed without text, and its duration is 199 − 200 = −1 s.
  EXPECT_EQ((*runs)[0].status, RunStatus::Failed);
  EXPECT_EQ((*runs)[0].error, std::nullopt);
  EXPECT_EQ((*runs)[0].duration, -1s);

  // With a pipeline name given, only runs of that pipeline are kept.
  auto triage = build_run_summaries(**store, std::string("triage"));
  ASSERT_TRUE(triage);
  ASSERT_EQ(triage->size(), 1u);
  EXPECT_EQ(triage->front().stream_id, "pipeline-triage-b");
}

// A stream that several runs share: each request is a run of its own, matched by correlation id
// to its completion and its fork record, whatever their order on the stream.
TEST(Runs, RunsOfASharedStream) {
  ScratchDir dir;
  const auto a = util::Uuid::new_v4();
  const auto b = util::Uuid::new_v4();
  const auto stranger = util::Uuid::new_v4();
  auto with = [](events::Event e, std::optional<util::Uuid> id) {
    e.correlation_id = id;
    return e;
  };
  // Run a: request at 0, completion at 9, so 9 s. Its repeat at 2 does not change the prompt
  // "n=1", and its completion at 10 is ignored. Run b: request at 1, failure at 5, so 4 s. The
  // id-less request at 3 takes the completion at 7, which carries an id no request has, so 4 s.
  testing::fill_store(
      default_store_file(dir.path()),
      {
          with(at("hooks", request("p", {{"n", "1"}}), 0), a),
          with(at("hooks", request("p", {{"n", "2"}}), 1), b),
          // The same request again: the same run.
          with(at("hooks", request("p", {{"n", "again"}}), 2), a),
          // Without an id: a run of its own, whose completion the router gave an id.
          with(at("hooks", request("p", {{"n", "3"}}), 3), std::nullopt),
          with(at("hooks", completed("p", false, "b failed"), 5), b),
          with(at("hooks", events::ResumeForked{"parent", util::Uuid::new_v4(), "s"}, 6), a),
          with(at("hooks", completed("p", true), 7), stranger),
          with(at("hooks", completed("p", true), 9), a),
          with(at("hooks", completed("p", true), 10), a),  // a second completion: ignored
      });
  auto store = events::open_store(events::SqliteBackend{default_store_file(dir.path())});
  ASSERT_TRUE(store);
  auto runs = build_run_summaries(**store, std::nullopt);
  ASSERT_TRUE(runs) << runs.error();
  // Three runs: a, b, and the request without an id.
  ASSERT_EQ(runs->size(), 3u);
  const RunSummary& third = (*runs)[0];
  const RunSummary& second = (*runs)[1];
  const RunSummary& first = (*runs)[2];
  EXPECT_EQ(first.prompt, "n=1");
  EXPECT_EQ(first.correlation_id, a);
  EXPECT_EQ(first.status, RunStatus::Ok);
  EXPECT_EQ(first.duration, 9s);
  EXPECT_EQ(first.fork, (ForkOrigin{"parent", "s"}));
  EXPECT_EQ(second.status, RunStatus::Failed);
  EXPECT_EQ(second.error, "b failed");
  EXPECT_EQ(second.duration, 4s);
  EXPECT_EQ(second.fork, std::nullopt);
  EXPECT_EQ(third.correlation_id, std::nullopt);
  EXPECT_EQ(third.status, RunStatus::Ok);
  EXPECT_EQ(third.duration, 4s);
  // Each of the three runs counts all three runs that share "hooks".
  for (const auto& run : *runs) EXPECT_EQ(run.runs_on_stream, 3u);

  Capture capture;
  ASSERT_TRUE(cmd_runs(std::nullopt, 50, true, dir.path(), capture.console()));
  const std::string raw = capture.out();
  // Raw lines list their keys alphabetically, so correlation_id comes first and duration_ms
  // follows, in milliseconds. A run without an id prints null.
  EXPECT_NE(raw.find("{\"correlation_id\":\"" + a.to_string() + "\",\"duration_ms\":9000,"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("{\"correlation_id\":null,\"duration_ms\":4000,"), std::string::npos) << raw;
}

// A request a service took and no run began (no server is up, or it has not reached it) is
// waiting, not running; a run start is matched to its request as a completion is.
TEST(Runs, ARequestNoRunStartedIsWaiting) {
  ScratchDir dir;
  const auto started = util::Uuid::new_v4();
  const auto queued = util::Uuid::new_v4();
  auto with = [](events::Event e, std::optional<util::Uuid> id) {
    e.correlation_id = id;
    return e;
  };
  // "alone" has no id and no start, so it waits. The start carries started's id, so only that
  // request runs. queued has no start, so it waits.
  testing::fill_store(default_store_file(dir.path()),
                      {
                          at("alone", request("p"), 0),
                          with(at("hooks", request("p", {{"n", "1"}}), 1), started),
                          with(at("hooks", request("p", {{"n", "2"}}), 2), queued),
                          with(at("hooks", events::WorkflowStarted{"pipeline: p", 1}, 3), started),
                      });
  auto store = events::open_store(events::SqliteBackend{default_store_file(dir.path())});
  ASSERT_TRUE(store);
  auto runs = build_run_summaries(**store, std::nullopt);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 3u);
  // Newest first: queued at 2, started at 1, alone at 0.
  EXPECT_EQ((*runs)[0].prompt, "n=2");
  EXPECT_EQ((*runs)[0].status, RunStatus::Waiting);
  EXPECT_EQ((*runs)[1].status, RunStatus::Running);
  EXPECT_EQ((*runs)[2].stream_id, "alone");
  EXPECT_EQ((*runs)[2].status, RunStatus::Waiting);

  Capture table;
  ASSERT_TRUE(cmd_runs(std::nullopt, 50, false, dir.path(), table.console()));
  // The table and the raw lines both show the waiting status.
  EXPECT_NE(table.out().find("\u25CB waiting"), std::string::npos) << table.out();
  EXPECT_NE(table.out().find("\u25F7 running"), std::string::npos) << table.out();
  Capture raw;
  ASSERT_TRUE(cmd_runs(std::nullopt, 50, true, dir.path(), raw.console()));
  EXPECT_NE(raw.out().find("\"status\":\"waiting\""), std::string::npos) << raw.out();
}

TEST_F(RunsTest, GoldenListings) {
  expect_golden(run(std::nullopt, 50, false), "runs_table.txt");
  // Raw mode prints one JSON line per run instead of the table.
  expect_golden(run(std::nullopt, 50, true), "runs_raw.txt");
  // The widths come from the shown rows only; the title counts the filtered total.
  expect_golden(run(std::string("research"), 2, false), "runs_research_limit2.txt");
  expect_golden(run(std::string("triage"), 50, false), "runs_triage.txt");
}

TEST_F(RunsTest, NothingToShow) {
  // A limit of zero prints the same message as an empty store, and so does a filter that matches
  // nothing. In raw mode, no runs means no output at all.
  EXPECT_EQ(run(std::nullopt, 0, false), "No runs recorded yet.\n");
  EXPECT_EQ(run(std::string("absent"), 50, false), "No runs recorded yet.\n");
  EXPECT_EQ(run(std::string("absent"), 50, true), "");
}

TEST(Runs, EmptyAndMissingStores) {
  ScratchDir dir;
  Capture capture;
  auto missing = cmd_runs(std::nullopt, 50, false, dir.path(), capture.console());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no event store found at " + default_store_file(dir.path()).string() +
                                 ". Run a pipeline first or check --dir.");
  // A missing store is reported, and the command does not create the file.
  EXPECT_FALSE(std::filesystem::exists(default_store_file(dir.path())));

  testing::fill_store(default_store_file(dir.path()), {});
  ASSERT_TRUE(cmd_runs(std::nullopt, 50, false, dir.path(), capture.console()));
  EXPECT_EQ(capture.out(), "No runs recorded yet.\n");

  // Once a project.yml exists it is loaded first. A parse failure is reported even though the
  // store opens.
  testing::write_file(dir.path() / "project.yml", "name: [\n");
  auto broken = cmd_runs(std::nullopt, 50, false, dir.path(), capture.console());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("failed to load project: ")) << broken.error();
}

TEST(Runs, RawLineKeysAndNulls) {
  RunSummary run;
  run.stream_id = "s";
  run.pipeline = "p";
  run.started_at = util::Timestamp(kBase, 120'000'000);
  run.prompt = "q=\"x\"";
  // A fresh summary has null duration, error and fork, and the status "running". A start time with
  // a fractional second prints milliseconds, and quotes in the prompt are escaped.
  EXPECT_EQ(run_json_line(run),
            "{\"duration_ms\":null,\"error\":null,\"fork\":null,\"pipeline\":\"p\","
            "\"prompt\":\"q=\\\"x\\\"\",\"started_at\":\"2026-03-14T09:26:53.120+00:00\","
            "\"status\":\"running\",\"stream_id\":\"s\"}");
  // −1500 ms minus 1 ns prints as −1500, cut toward zero rather than down to −1501. Failed prints
  // as "FAIL", and a whole-second start time has no fraction.
  run.duration = -1500ms - 1ns;
  run.status = RunStatus::Failed;
  run.error = "e";
  run.fork = ForkOrigin{"parent", "step"};
  run.started_at = util::Timestamp(kBase, 0);
  EXPECT_EQ(
      run_json_line(run),
      "{\"duration_ms\":-1500,\"error\":\"e\",\"fork\":{\"fork_at_step\":\"step\","
      "\"parent_stream_id\":\"parent\"},\"pipeline\":\"p\",\"prompt\":\"q=\\\"x\\\"\","
      "\"started_at\":\"2026-03-14T09:26:53+00:00\",\"status\":\"FAIL\",\"stream_id\":\"s\"}");
}

TEST(Runs, TextForms) {
  struct Duration {
    std::chrono::nanoseconds value;
    std::string text;
  };
  // Under a minute the duration is shown in seconds with three decimals. From a minute it is m:ss,
  // and from an hour h:mm:ss, where hours do not wrap at 24 (90000 s is 25:00:00). A negative
  // duration shows as 0.000s.
  for (const auto& [value, text] : std::vector<Duration>{{0ns, "0.000s"},
                                                         {59'999'400'000ns, "59.999s"},
                                                         {60s, "1:00"},
                                                         {3599s, "59:59"},
                                                         {3600s, "1:00:00"},
                                                         {90'000s, "25:00:00"},
                                                         {-5s, "0.000s"}}) {
    EXPECT_EQ(format_duration(value), text) << value.count();
  }
  EXPECT_EQ(format_input_pair("k", std::string(40, 'a')), "k=" + std::string(40, 'a'));
  // A value of 40 characters is kept whole. At 41 it is cut to 40 followed by an ellipsis.
  EXPECT_EQ(format_input_pair("k", std::string(41, 'a')), "k=" + std::string(40, 'a') + "…");
  // 41 characters, the 40-byte cut falls inside the 20th "é": 19 of them survive.
  std::string accents;
  for (int i = 0; i < 41; ++i) accents += "é";
  std::string kept;
  for (int i = 0; i < 20; ++i) kept += "é";
  EXPECT_EQ(format_input_pair("k", accents), "k=" + kept + "…");
  std::string forty_accents = accents.substr(2);
  EXPECT_EQ(format_input_pair("k", forty_accents), "k=" + forty_accents);

  struct Middle {
    std::string text;
    std::size_t max;
    std::string result;
  };
  std::string sixty(60, 'x');
  // The ellipsis takes one place, and the end keeps one character more than the start. Sixty x's
  // at 40 give 19, the ellipsis, then 20. The alphabet at 24 gives 11, the ellipsis, then 12.
  for (const auto& [text, max, result] : std::vector<Middle>{
           {"short", 24, "short"},
           {sixty, 40, std::string(19, 'x') + "…" + std::string(20, 'x')},
           {"abcdefghijklmnopqrstuvwxyz", 24, "abcdefghijk…opqrstuvwxyz"},
           {"ééééééééééééé", 24, "ééééé…éééééé"},
       }) {
    EXPECT_EQ(truncate_middle(text, max), result) << text;
  }
}

// Stored text never reaches the terminal raw: a pipeline name that would retitle the window, a
// prompt that clears the screen and a reply that reverses text are shown escaped, while the
// listing keeps its own colours.
TEST(ConsolePrinters, ShowStoredControlSequencesEscaped) {
  ScratchDir dir;
  const std::string title = "p\x1b]0;PWNED\x07";
  const std::string stream = "pipeline-\x1b[2J";
  testing::fill_store(default_store_file(dir.path()),
                      {at(stream, request(title, {{"task", "x\x1b[31m\xC2\x9B\xE2\x80\xAE"}}), 0),
                       at(stream, events::ResponseReady{stream, "done\x1b]8;;http://x\x07"}, 1),
                       at(stream, completed(title, true), 2)});
  Capture runs;
  ASSERT_TRUE(cmd_runs(std::nullopt, 50, false, dir.path(), runs.console()));
  Capture listed;
  ASSERT_TRUE(cmd_events(CliCommand::Events{.verbose = true}, dir.path(), listed.console()));
  Capture one_stream;
  ASSERT_TRUE(cmd_events(CliCommand::Events{.stream = stream}, dir.path(), one_stream.console()));
  handlers::ResumePlan plan;
  plan.pipeline = title;
  plan.parent_stream_id = stream;
  plan.fork_at_step = "s\xE2\x80\xAE";
  plan.rerun_steps = {"s\x1b[1m"};
  // Four printers are checked: the runs table, the verbose event listing, one stream's events, and
  // the resume plan.
  const std::string printed[] = {runs.out(), listed.out(), one_stream.out(),
                                 resume_plan_text(plan, true).str()};
  for (const std::string& out : printed) {
    SCOPED_TRACE(out);
    // Only velk's own colour sequences: an escape followed by '[' and a colour code.
    for (std::size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1))
      EXPECT_TRUE(out.compare(at, 2, "\x1b[") == 0 && out.find('m', at) < at + 6) << at;
    EXPECT_EQ(out.find("\x07"), std::string::npos);
    EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_NE(out.find("\x1b[1m"), std::string::npos);  // the bold title stays
  }
  EXPECT_NE(printed[0].find("p\\x1b]0;PWNED\\x07"), std::string::npos);
  EXPECT_NE(printed[0].find("task=x\\x1b[31m\\u{009b}\\u{202e}"), std::string::npos);
  EXPECT_NE(printed[1].find("done\\x1b]8;;http://x\\x07"), std::string::npos);
  EXPECT_NE(printed[2].find("Stream 'pipeline-\\x1b[2J'"), std::string::npos);
  // Inside the plan's own colour codes, the fork step's text is printed escaped.
  EXPECT_NE(printed[3].find("fork at: \x1b[33ms\\u{202e}\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace velk::cli
