// What a starting service finds open in a real store: each case is a stream as an earlier server
// or another command left it, and the verdict the service gives its request.

#include "assembly/run_recovery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/cursor_store.hpp"
#include "events/store/sqlite_store.hpp"
#include "support/forwarding_store.hpp"
#include "mcp/mcp_support.hpp"
#include "util/sqlite.hpp"

namespace velk::assembly {
namespace {

enum class Verdict { Run, CutOff, Closed };

// One stream of the store, built from these steps in order.
// Legacy* are what a server wrote for a request without an id before such a request was known
// by its own id: its run and completion carried an id drawn for it. Keyed* carry the request's
// own id.
enum class Step {
  Request,
  RequestAgain,
  Message,
  RunStarted,
  Completed,
  LegacyCompleted,
  LegacyRun,
  KeyedRun,
  KeyedCompleted
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::string pipeline = "served";
  std::string source = "hook";
  bool with_id = true;
  Verdict verdict;
};

events::Event on(const std::string& stream, events::EventKind kind, std::string source,
                 std::optional<util::Uuid> id) {
  events::Event event = events::Event::create(stream, std::move(kind), std::move(source));
  event.correlation_id = id;
  return event;
}

TEST(RunRecoveryTest, EachLeftOverRequestIsRunClosedOrLeftAlone) {
  const std::vector<Case> cases = {
      {.name = "queued", .steps = {Step::Message, Step::Request}, .verdict = Verdict::Run},
      {.name = "running",
       .steps = {Step::Message, Step::Request, Step::RunStarted},
       .verdict = Verdict::CutOff},
      {.name = "done",
       .steps = {Step::Request, Step::RunStarted, Step::Completed},
       .verdict = Verdict::Closed},
      {.name = "asked twice",
       .steps = {Step::Request, Step::RequestAgain},
       .verdict = Verdict::Run},
      {.name = "standalone",
       .steps = {Step::Request, Step::RunStarted},
       .source = "engine",
       .verdict = Verdict::Closed},
      {.name = "another pipeline",
       .steps = {Step::Request},
       .pipeline = "other",
       .verdict = Verdict::Closed},
      {.name = "no id, queued",
       .steps = {Step::Request},
       .with_id = false,
       .verdict = Verdict::Run},
      {.name = "no id, running",
       .steps = {Step::Request, Step::KeyedRun},
       .with_id = false,
       .verdict = Verdict::CutOff},
      {.name = "no id, done",
       .steps = {Step::Request, Step::KeyedRun, Step::KeyedCompleted},
       .with_id = false,
       .verdict = Verdict::Closed},
      {.name = "no id, legacy running",
       .steps = {Step::Request, Step::LegacyRun},
       .with_id = false,
       .verdict = Verdict::CutOff},
      {.name = "no id, legacy done",
       .steps = {Step::Request, Step::LegacyRun, Step::LegacyCompleted},
       .with_id = false,
       .verdict = Verdict::Closed},
  };
  velk::testing::TempDir dir;
  auto opened = events::SqliteEventStore::open(dir.path() / "events.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  events::EventStore& store = **opened;
  for (const Case& c : cases) {
    const std::optional<util::Uuid> id =
        c.with_id ? std::optional(util::Uuid::new_v4()) : std::nullopt;
    const events::PipelineRequested request{.pipeline = c.pipeline, .inputs = {{"m", "x"}}};
    const util::Uuid legacy = util::Uuid::new_v4();
    std::optional<events::Event> first;
    for (Step step : c.steps) {
      // Asked again: the same event seen a second time (the watcher after the bus) for a request
      // without an id, the same id again for one with an id.
      if (step == Step::RequestAgain && !id) continue;
      const std::optional<util::Uuid> key = first ? std::optional(first->id) : std::nullopt;
      events::Event event = [&] {
        const events::WorkflowStarted started{.user_message = "x", .node_count = 1};
        const events::PipelineCompleted done{.pipeline = c.pipeline, .success = true};
        switch (step) {
          case Step::Request:
          case Step::RequestAgain:
            return on(c.name, request, c.source, id);
          case Step::Message:
            return on(c.name,
                      events::UserMessageReceived{.content = llm::Message::user("x"),
                                                  .connector = "hook"},
                      "hook", id);
          case Step::RunStarted:
            return on(c.name, started, "engine", id);
          case Step::Completed:
            return on(c.name, done, "velk-serve", id);
          case Step::LegacyCompleted:
            return on(c.name, done, "velk-serve", legacy);
          case Step::LegacyRun:
            return on(c.name, started, "engine", legacy);
          case Step::KeyedRun:
            return on(c.name, started, "engine", key);
          case Step::KeyedCompleted:
            break;
        }
        return on(c.name, done, "velk-serve", key);
      }();
      ASSERT_TRUE(store.append(event));
      if (step == Step::Request) first = event;
    }
  }

  auto found = find_open_runs(store, std::string("served"));
  ASSERT_TRUE(found) << found.error();
  auto streams = [](const std::vector<RouterRequest>& requests) {
    std::vector<std::string> names;
    for (const auto& r : requests) names.push_back(r.stream_id);
    return names;
  };
  std::vector<std::string> to_run, cut_off;
  for (const Case& c : cases) {
    if (c.verdict == Verdict::Run) to_run.push_back(c.name);
    if (c.verdict == Verdict::CutOff) cut_off.push_back(c.name);
  }
  EXPECT_EQ(streams(found->to_run), to_run);
  EXPECT_EQ(streams(found->cut_off), cut_off);
  for (const auto& r : found->to_run) {
    EXPECT_EQ(r.pipeline, "served");
    EXPECT_EQ(r.inputs, (std::map<std::string, std::string>{{"m", "x"}}));
  }
}

// A stream that many runs share: a request with an id is judged from its own run's rows, so a
// start reads what the open runs hold, not the whole stream (whose read this store refuses).
TEST(RunRecoveryTest, ARequestWithAnIdIsJudgedFromItsOwnRun) {
  struct RefusesWholeStreams : velk::testing::ForwardingStore {
    using ForwardingStore::ForwardingStore;
    events::StoreResult<std::vector<events::Event>> read_stream(std::string_view,
                                                                std::uint64_t) override {
      return std::unexpected(events::StoreError::connection("read the whole stream"));
    }
  };
  velk::testing::TempDir dir;
  auto opened = events::SqliteEventStore::open(dir.path() / "events.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::shared_ptr<events::EventStore> inner = std::move(*opened);
  const events::PipelineRequested request{.pipeline = "served", .inputs = {{"m", "x"}}};
  const events::WorkflowStarted started{.user_message = "x", .node_count = 1};
  const events::PipelineCompleted done{.pipeline = "served", .success = true};
  auto append = [&](events::EventKind kind, const char* source, const util::Uuid& id) {
    events::Event event = on("shared", std::move(kind), source, id);
    ASSERT_TRUE(inner->append(event));
  };
  for (int i = 0; i < 50; ++i) {
    const util::Uuid id = util::Uuid::new_v4();
    append(request, "hook", id);
    append(started, "engine", id);
    append(done, "velk-serve", id);
  }
  const util::Uuid running = util::Uuid::new_v4();
  const util::Uuid waiting = util::Uuid::new_v4();
  append(request, "hook", running);
  append(request, "hook", waiting);
  append(started, "engine", running);

  RefusesWholeStreams store(inner);
  auto found = find_open_runs(store, std::string("served"));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->to_run.size(), 1u);
  EXPECT_EQ(found->to_run.front().correlation_id, waiting);
  ASSERT_EQ(found->cut_off.size(), 1u);
  EXPECT_EQ(found->cut_off.front().correlation_id, running);
}

// Two requests without an id on one stream, the first under way and the second waiting: the
// first's run is no trace of the second.
TEST(RunRecoveryTest, RequestsWithoutAnIdOnOneStreamAreToldApart) {
  velk::testing::TempDir dir;
  auto opened = events::SqliteEventStore::open(dir.path() / "events.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  events::EventStore& store = **opened;
  const events::PipelineRequested request{.pipeline = "served", .inputs = {{"m", "x"}}};
  events::Event running = on("shared", request, "hook", std::nullopt);
  events::Event waiting = on("shared", request, "hook", std::nullopt);
  ASSERT_TRUE(store.append(running));
  ASSERT_TRUE(store.append(waiting));
  events::Event step = on("shared", events::WorkflowStarted{.user_message = "x", .node_count = 1},
                          "engine", running.id);
  ASSERT_TRUE(store.append(step));
  auto found = find_open_runs(store, std::string("served"));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->cut_off.size(), 1u);
  EXPECT_EQ(found->cut_off[0].correlation_id, running.id);
  ASSERT_EQ(found->to_run.size(), 1u);
  EXPECT_EQ(found->to_run[0].correlation_id, waiting.id);
}

// A request with its completion, or alone when `closed` is false.
void served_request(events::EventStore& store, const std::string& stream, bool closed) {
  const util::Uuid id = util::Uuid::new_v4();
  events::Event request = on(
      stream, events::PipelineRequested{.pipeline = "served", .inputs = {{"m", "x"}}}, "hook", id);
  ASSERT_TRUE(store.append(request));
  if (!closed) return;
  events::Event done = on(stream, events::PipelineCompleted{.pipeline = "served", .success = true},
                          "velk-serve", id);
  ASSERT_TRUE(store.append(done));
}

std::vector<std::string> to_run_streams(const OpenRuns& found) {
  std::vector<std::string> names;
  for (const auto& r : found.to_run) names.push_back(r.stream_id);
  return names;
}

// The mark is used only where the store holds its event at its global id: a store replaced by
// another file (or rewritten, or cut short) is read whole, and its open requests are all found.
TEST(RunRecoveryTest, AMarkSkipsClosedHistoryOnlyInTheStoreItWasTakenFrom) {
  velk::testing::TempDir dir;
  auto cursors = connectors::SqliteCursorStore::open(dir.path() / "connectors.db",
                                                     util::shared_system_clock());
  ASSERT_TRUE(cursors) << cursors.error().to_string();
  auto kept = events::SqliteEventStore::open(dir.path() / "kept.db");
  auto other = events::SqliteEventStore::open(dir.path() / "other.db");
  ASSERT_TRUE(kept && other);
  // Both stores hold the same shape: a request left open at global id 1 under two closed ones.
  for (events::EventStore* store : {kept->get(), other->get()}) {
    served_request(*store, "old", false);
    served_request(*store, "a", true);
    served_request(*store, "b", true);
  }
  auto all = find_open_runs(**kept, std::string("served"));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(to_run_streams(*all), std::vector<std::string>{"old"});
  EXPECT_EQ(all->settled, 0u);

  // A mark settled at global id 3 (as a store whose first request was closed would have left
  // it), kept when the store's last row was 5, skips everything at or below 3.
  auto last = (*kept)->read_all_with_ids(4, 1);
  ASSERT_TRUE(last && last->size() == 1);
  const std::string last_id = last->front().second.id.to_string();
  const std::string own = "3 5 " + last_id;
  struct MarkCase {
    std::string text;
    std::uint64_t bound_in_kept;
  };
  for (const MarkCase& c : std::vector<MarkCase>{
           {own, 3},
           {"3 5 " + util::Uuid::new_v4().to_string(), 0},  // another store's last row
           {"3 9 " + last_id, 0},                           // past the store's end
           {"6 5 " + last_id, 0},                           // settled above the last row
           {"0 5 " + last_id, 0},
           {"3 " + last_id, 0},  // the earlier form, tied to the settled row only
           {"3 5", 0},
           {"three 5 " + last_id, 0},
           {"3 5 not-an-id", 0}}) {
    ASSERT_TRUE((*cursors)->save(open_mark_row("served"), c.text));
    auto bound = open_mark_bound(**cursors, **kept, "served");
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(*bound, c.bound_in_kept) << c.text;
  }
  ASSERT_TRUE((*cursors)->save(open_mark_row("served"), own));
  auto bound = open_mark_bound(**cursors, **kept, "served");
  ASSERT_TRUE(bound && *bound == 3u);
  auto above = find_open_runs(**kept, std::string("served"), *bound);
  ASSERT_TRUE(above) << above.error();
  EXPECT_TRUE(above->to_run.empty());
  EXPECT_EQ(above->settled, 5u);

  // The same mark over the other file, or for another pipeline, is no mark.
  auto elsewhere = open_mark_bound(**cursors, **other, "served");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(*elsewhere, 0u);
  EXPECT_EQ(open_mark_bound(**cursors, **kept, "another").value_or(99), 0u);
  auto whole = find_open_runs(**other, std::string("served"), *elsewhere);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(to_run_streams(*whole), std::vector<std::string>{"old"});
}

// A backup taken while the first run was under way and two more waited, restored under the mark
// the live store kept after that run ended: the backup holds the settled row (and the requests
// above it), but not the live store's last row, so the mark is not used and the run the backup
// holds as started is found and closed.
TEST(RunRecoveryTest, ARestoredBackupIsReadWholeAndItsRunsAreFound) {
  velk::testing::TempDir dir;
  auto cursors = connectors::SqliteCursorStore::open(dir.path() / "connectors.db",
                                                     util::shared_system_clock());
  ASSERT_TRUE(cursors) << cursors.error().to_string();
  const auto live_path = dir.path() / "events.db";
  auto live = events::SqliteEventStore::open(live_path);
  ASSERT_TRUE(live) << live.error().to_string();
  const events::PipelineRequested asked{.pipeline = "served", .inputs = {{"m", "x"}}};
  std::map<std::string, util::Uuid> ids;
  for (const std::string stream : {"a", "b", "c"}) {
    ids.emplace(stream, util::Uuid::new_v4());
    events::Event request = on(stream, asked, "hook", ids.at(stream));
    ASSERT_TRUE((*live)->append(request));
  }
  events::Event started =
      on("a", events::WorkflowStarted{.user_message = "x", .node_count = 1}, "engine", ids.at("a"));
  ASSERT_TRUE((*live)->append(started));
  const auto backup_path = dir.path() / "backup.db";
  {
    auto db = util::sqlite::Database::open_read_write(live_path.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(("VACUUM INTO '" + backup_path.string() + "'").c_str()));
  }
  // Live, a's run ends; a start then finds b and c open and keeps its mark below b, which the
  // backup holds too.
  events::Event done = on("a", events::PipelineCompleted{.pipeline = "served", .success = true},
                          "velk-serve", ids.at("a"));
  ASSERT_TRUE((*live)->append(done));
  auto found = find_open_runs(**live, std::string("served"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(to_run_streams(*found), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(found->settled, 1u);
  ASSERT_TRUE(save_open_mark(**cursors, **live, "served", found->settled));
  auto bound = open_mark_bound(**cursors, **live, "served");
  ASSERT_TRUE(bound && *bound == 1u);

  auto restored = events::SqliteEventStore::open(backup_path);
  ASSERT_TRUE(restored) << restored.error().to_string();
  bound = open_mark_bound(**cursors, **restored, "served");
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(*bound, 0u);
  auto whole = find_open_runs(**restored, std::string("served"), *bound);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->cut_off.size(), 1u);
  EXPECT_EQ(whole->cut_off[0].correlation_id, ids.at("a"));
  EXPECT_EQ(to_run_streams(*whole), (std::vector<std::string>{"b", "c"}));
}

// However history grows around it, the mark stays below the lowest request still open, so a
// start from it always finds that request; once it is closed the mark passes it.
TEST(RunRecoveryTest, TheMarkNeverPassesARequestStillOpen) {
  velk::testing::TempDir dir;
  auto cursors = connectors::SqliteCursorStore::open(dir.path() / "connectors.db",
                                                     util::shared_system_clock());
  auto opened = events::SqliteEventStore::open(dir.path() / "events.db");
  ASSERT_TRUE(cursors && opened);
  events::EventStore& store = **opened;
  served_request(store, "closed-1", true);  // 1, 2
  served_request(store, "open-1", false);   // 3
  served_request(store, "closed-2", true);  // 4, 5

  // Each round: what is appended, then the streams a start from the kept mark finds to run and
  // where it settles.
  struct Round {
    std::vector<std::pair<std::string, bool>> appended;
    std::vector<std::string> to_run;
    std::uint64_t settled;
  };
  const std::vector<Round> rounds = {
      {.appended = {}, .to_run = {"open-1"}, .settled = 2},
      {.appended = {{"open-2", false}, {"closed-3", true}},  // 6; 7, 8
       .to_run = {"open-1", "open-2"},
       .settled = 2},
      {.appended = {{"another", true}}, .to_run = {"open-1", "open-2"}, .settled = 2},  // 9, 10
  };
  for (std::size_t n = 0; n < rounds.size(); ++n) {
    for (const auto& [stream, closed] : rounds[n].appended) served_request(store, stream, closed);
    auto bound = open_mark_bound(**cursors, store, "served");
    ASSERT_TRUE(bound) << bound.error();
    auto found = find_open_runs(store, std::string("served"), *bound);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(to_run_streams(*found), rounds[n].to_run) << "round " << n;
    EXPECT_EQ(found->settled, rounds[n].settled) << "round " << n;
    ASSERT_TRUE(save_open_mark(**cursors, store, "served", found->settled));
  }

  // Closing the lowest open request lets the mark pass it, up to the next one still open.
  auto close = [&](const std::string& stream) {
    auto found = find_open_runs(store, std::string("served"));
    ASSERT_TRUE(found) << found.error();
    for (const auto& r : found->to_run)
      if (r.stream_id == stream) {
        events::Event done = on(stream, events::PipelineCompleted{.pipeline = "served"},
                                "velk-serve", r.correlation_id);
        ASSERT_TRUE(store.append(done));
      }
  };
  for (auto [stream, to_run, settled] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::uint64_t>>{
           {"open-1", {"open-2"}, 5}, {"open-2", {}, 12}}) {
    close(stream);
    auto bound = open_mark_bound(**cursors, store, "served");
    ASSERT_TRUE(bound) << bound.error();
    auto found = find_open_runs(store, std::string("served"), *bound);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(to_run_streams(*found), to_run) << stream;
    EXPECT_EQ(found->settled, settled) << stream;
    ASSERT_TRUE(save_open_mark(**cursors, store, "served", found->settled));
  }
}

}  // namespace
}  // namespace velk::assembly
