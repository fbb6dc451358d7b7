#include "connectors/http_poll.hpp"

#include <gtest/gtest.h>

#include "connectors/connector_rig.hpp"
#include "connectors/json_fields.hpp"
#include "support/fake_model_server.hpp"

namespace velk::connectors {
namespace {

using namespace std::chrono_literals;
using test::Rig;
using test::yaml;

std::unique_ptr<InputConnector> build_poll(const std::string& entry) {
  auto built = HttpPollFactory().build("poll", yaml(entry));
  if (!built) throw std::runtime_error(built.error().message);
  return std::move(*built);
}

TEST(HttpPollTest, CursorCandidatesAndTheirOrder) {
  struct Candidate {
    nlohmann::json value;
    bool plus_one;
    std::optional<std::string> text;
  };
  const std::vector<Candidate> candidates = {
      {7, true, "8"},
      {-1, true, "0"},
      {9223372036854775807LL, true, "9223372036854775808"},
      {18446744073709551615ULL, true, "18446744073709551616"},
      {2.5, true, std::nullopt},
      {2.5, false, "2.5"},
      {"41", true, "41"},
      {nullptr, false, std::nullopt},
      {true, false, std::nullopt},
      {nlohmann::json::array({1}), false, std::nullopt},
  };
  for (const auto& c : candidates)
    EXPECT_EQ(cursor_candidate(c.value, c.plus_one), c.text) << c.value.dump();

  struct Order {
    std::string a, b;
    bool greater;
  };
  const std::vector<Order> orders = {
      {"10", "9", true}, {"9", "10", false},  {"b", "a10", true}, {"x", "10", true},
      {"+5", "4", true}, {"-3", "-2", false}, {"ab", "a", true},  {"7", "7", false},
  };
  for (const auto& o : orders) EXPECT_EQ(cursor_greater(o.a, o.b), o.greater) << o.a << " " << o.b;

  EXPECT_EQ(append_query_param("http://h/u", "offset", "10"), "http://h/u?offset=10");
  EXPECT_EQ(append_query_param("http://h/u?a=1", "o", "a b&c"), "http://h/u?a=1&o=a+b%26c");
  EXPECT_EQ(append_query_param("http://h/u?", "o", "1"), "http://h/u?o=1");
  EXPECT_EQ(append_query_param("http://h/u#f", "o", "1"), "http://h/u?o=1#f");
}

TEST(HttpPollTest, FilterValuesMatchByKindAndValue) {
  struct Case {
    nlohmann::json a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {1, 1, true},
      {1, "1", false},
      {1, 1.0, false},
      {1.0, 1.0, true},
      {-2, -2, true},
      {nlohmann::json::parse(R"({"a":1,"b":2})"), nlohmann::json::parse(R"({"b":2,"a":1})"), true},
      {nlohmann::json::array({1}), nlohmann::json::object(), false},
      {nullptr, nullptr, true},
      {true, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_values_equal(c.a, c.b), c.equal) << c.a.dump() << " " << c.b.dump();
}

struct PollRig {
  testing::FakeModelServer server;
  Rig rig;
  std::unique_ptr<InputConnector> poll;
  std::optional<ConnectorHandle> handle;

  void start(const std::string& entry, std::shared_ptr<events::EventStore> store = nullptr) {
    (void)store;
    poll = build_poll(entry);
    auto h = poll->start("poller", rig.context());
    if (!h) throw std::runtime_error(h.error().to_string());
    handle = std::move(*h);
  }
  // Lets one interval pass and waits until that poll has finished.
  void tick(std::chrono::seconds interval, std::size_t requests_after) {
    ASSERT_TRUE(rig.wait_sleeper());
    rig.clock->advance(interval);
    ASSERT_TRUE(test::eventually([&] { return server.requests().size() >= requests_after; }));
    ASSERT_TRUE(rig.wait_sleeper());
  }
  void stop() {
    handle->cancel();
    handle->task.join();
    handle.reset();
  }
};

TEST(HttpPollTest, CursorMovesForwardAndSurvivesARestart) {
  PollRig p;
  const std::string entry = "type: http_poll\nurl: " + p.server.url() +
                            "/updates\ninterval_secs: 2\npipeline: answer\n"
                            "extract: {items: '$.result[*]', stream_id: $.chat, content: $.text}\n"
                            "cursor: {param: offset, from_item: $.update_id, plus_one: true}\n"
                            "filter: {$.kind: {one_of: [msg]}}\n";
  p.server.script(nlohmann::json::array({
      {{"json",
        {{"result",
          {{{"update_id", 7}, {"chat", 1}, {"text", "a"}, {"kind", "msg"}},
           {{"update_id", 9}, {"chat", 1}, {"text", "b"}, {"kind", "other"}}}}}}},
      // A reply whose candidates are all smaller does not move the cursor back.
      {{"json", {{"result", {{{"update_id", 3}, {"chat", 1}, {"text", "c"}, {"kind", "msg"}}}}}}},
      {{"status", 500}},
      {{"json", {{"result", nlohmann::json::array()}}}},
  }));
  p.start(entry);
  EXPECT_EQ(p.handle->kind, "http_poll");
  p.tick(2s, 1);
  p.tick(2s, 2);
  p.tick(2s, 3);
  p.tick(2s, 4);
  auto requests = p.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/updates");
  EXPECT_EQ(requests[1].path, "/updates?offset=10");
  EXPECT_EQ(requests[2].path, "/updates?offset=10");
  EXPECT_EQ(requests[3].path, "/updates?offset=10");
  EXPECT_EQ(p.rig.cursors->load("poller"), CursorResult<std::optional<std::string>>("10"));
  // The refused item published nothing; the others two events each.
  auto events = p.rig.stream("1");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(test::message_text(events[0]), "a");
  EXPECT_EQ(events[1].kind.get_if<events::PipelineRequested>()->inputs.at("message"), "a");
  EXPECT_EQ(test::message_text(events[2]), "c");
  p.stop();

  p.server.reset();
  p.start(entry);
  p.tick(2s, 1);
  EXPECT_EQ(p.server.requests()[0].path, "/updates?offset=10");
  p.stop();
}

TEST(HttpPollTest, TheCursorStopsBeforeAnItemThatWasNotStored) {
  store_test::ScratchDir dir;
  auto inner = events::open_store(events::SqliteBackend{dir.file("e.db")});
  ASSERT_TRUE(inner);
  auto hooked = std::make_shared<test::HookedStore>(*inner);
  PollRig p;
  p.rig.store = hooked;
  p.rig.bus = std::make_shared<events::EventBus>(hooked);
  // The second item's message is refused.
  hooked->set_hook([](std::size_t n, events::Event&) -> std::optional<events::StoreError> {
    if (n == 1) return events::StoreError::connection("disk is full");
    return std::nullopt;
  });
  p.server.script({{"json",
                    {{"items",
                      {{{"id", "5"}, {"s", "x"}, {"t", "one"}},
                       {{"id", "6"}, {"s", "x"}, {"t", "two"}},
                       {{"id", "7"}, {"s", "x"}, {"t", "three"}}}}}}});
  ::testing::internal::CaptureStderr();
  p.start("type: http_poll\nurl: " + p.server.url() +
          "/\ninterval_secs: 1\nextract: {items: '$.items[*]', stream_id: $.s, content: $.t}\n"
          "cursor: {param: after, from_item: $.id}\n");
  p.tick(1s, 1);
  p.tick(1s, 2);
  EXPECT_EQ(p.server.requests()[1].path, "/?after=5");
  auto events = p.rig.stream("x");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(test::message_text(events[0]), "one");
  p.stop();
  // The refusal is said.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with(
      "warning: http_poll 'poller': poll failed: the store refused an item (connection error: "
      "disk is full); it is asked for again at the next poll\n"))
      << err;
}

// The saved cursor follows the items as they go on record, so a crash in the middle of a page
// asks again for exactly the items not yet recorded: never past one that is not (here 3, after
// 5 in the page, holds the cursor at 2 until it is recorded).
TEST(HttpPollTest, TheSavedCursorFollowsEachItemOnRecord) {
  store_test::ScratchDir dir;
  auto inner = events::open_store(events::SqliteBackend{dir.file("e.db")});
  ASSERT_TRUE(inner);
  auto hooked = std::make_shared<test::HookedStore>(*inner);
  PollRig p;
  p.rig.store = hooked;
  p.rig.bus = std::make_shared<events::EventBus>(hooked);
  std::vector<std::string> saved_before;  // "<item>:<saved cursor>" as each item is appended
  hooked->set_hook([&](std::size_t, events::Event& e) -> std::optional<events::StoreError> {
    auto saved = p.rig.cursors->load("poller");
    saved_before.push_back(test::message_text(e) + ":" +
                           (saved && *saved ? **saved : std::string("none")));
    return std::nullopt;
  });
  nlohmann::json items = nlohmann::json::array();
  for (int id : {1, 2, 5, 3, 6})
    items.push_back({{"id", id}, {"s", "x"}, {"t", std::to_string(id)}});
  p.server.script({{"json", {{"items", items}}}});
  p.start("type: http_poll\nurl: " + p.server.url() +
          "/\ninterval_secs: 1\nextract: {items: '$.items[*]', stream_id: $.s, content: $.t}\n"
          "cursor: {param: after, from_item: $.id}\n");
  p.tick(1s, 1);
  p.tick(1s, 2);
  EXPECT_EQ(saved_before, (std::vector<std::string>{"1:none", "2:1", "5:2", "3:2", "6:5"}));
  EXPECT_EQ(p.rig.cursors->load("poller"), CursorResult<std::optional<std::string>>("6"));
  EXPECT_EQ(p.server.requests()[1].path, "/?after=6");
  p.stop();
}

// A store that refuses to read a stream whole: what is looked up of one run reads its rows alone.
class WholeStreamsRefused final : public velk::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view,
                                                              std::uint64_t) override {
    return std::unexpected(events::StoreError::connection("read a stream whole"));
  }
};

// Killed between storing an item and saving the cursor past it, the next start looks the item
// up, from its own run's rows whatever else its stream holds: on record, the cursor moves past
// it; not on record, the item is asked for again.
TEST(HttpPollTest, AStartSettlesTheItemThatWasBeingRecorded) {
  for (const bool on_record : {true, false}) {
    SCOPED_TRACE(on_record);
    PollRig p;
    p.rig.store = std::make_shared<WholeStreamsRefused>(p.rig.store);
    p.rig.bus = std::make_shared<events::EventBus>(p.rig.store);
    const auto corr = util::Uuid::new_v4();
    for (int i = 0; i < 3; ++i) {
      auto other = events::Event::create(
          "x",
          events::UserMessageReceived{.content = chat::Message::user("before"),
                                      .connector = "poller"},
          "poller");
      ASSERT_TRUE(p.rig.bus->publish(other.with_correlation(util::Uuid::new_v4())));
    }
    if (on_record) {
      auto event = events::Event::create(
          "x",
          events::UserMessageReceived{.content = chat::Message::user("it"), .connector = "poller"},
          "poller");
      ASSERT_TRUE(p.rig.bus->publish(event.with_correlation(corr)));
    }
    ASSERT_TRUE(p.rig.cursors->save("poller", "5"));
    const nlohmann::json pending = {
        {"correlation_id", corr.to_string()}, {"stream", "x"}, {"cursor", "8"}};
    ASSERT_TRUE(p.rig.cursors->save("poller\x1fpending", pending.dump()));
    p.server.script({{"json", {{"items", nlohmann::json::array()}}}});
    p.start("type: http_poll\nurl: " + p.server.url() +
            "/\ninterval_secs: 1\nextract: {items: '$.items[*]', stream_id: $.s, content: $.t}\n"
            "cursor: {param: after, from_item: $.id}\n");
    p.tick(1s, 1);
    EXPECT_EQ(p.server.requests()[0].path, on_record ? "/?after=8" : "/?after=5");
    p.stop();
  }
}

// A store whose stream reads fail while `failing` is set.
class UnreadableStore final : public velk::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::atomic<bool> failing{true};
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view id,
                                                              std::uint64_t from) override {
    if (failing) return std::unexpected(events::StoreError::connection("disk I/O error"));
    return ForwardingStore::read_stream(id, from);
  }
  events::StoreResult<std::vector<events::Event>> read_stream_of_run(
      std::string_view id, const util::Uuid& correlation_id) override {
    if (failing) return std::unexpected(events::StoreError::connection("disk I/O error"));
    return ForwardingStore::read_stream_of_run(id, correlation_id);
  }
};

// The item a kill interrupted cannot be looked up while the store cannot be read: nothing is
// polled then (taken again, it might be recorded twice), the failure is said, and the page is
// settled and polled once the store answers.
TEST(HttpPollTest, AStartThatCannotLookUpTheInterruptedItemPollsNothingUntilItCan) {
  store_test::ScratchDir dir;
  auto inner = events::open_store(events::SqliteBackend{dir.file("e.db")});
  ASSERT_TRUE(inner);
  auto unreadable = std::make_shared<UnreadableStore>(*inner);
  PollRig p;
  p.rig.store = unreadable;
  p.rig.bus = std::make_shared<events::EventBus>(unreadable);
  const nlohmann::json row = {
      {"done", nlohmann::json::array()},
      {"recording",
       {{"key", "k"}, {"correlation_id", util::Uuid::new_v4().to_string()}, {"stream", "x"}}}};
  ASSERT_TRUE(p.rig.cursors->save("poller\x1fpage", row.dump()));
  p.server.script({{"json", {{"items", nlohmann::json::array()}}}});
  ::testing::internal::CaptureStderr();
  p.start("type: http_poll\nurl: " + p.server.url() +
          "/\ninterval_secs: 1\nextract: {items: '$.items[*]', stream_id: $.s, content: $.t}\n"
          "cursor: {param: after, from_item: $.id}\n");
  ASSERT_TRUE(p.rig.wait_sleeper());
  const auto begun = p.rig.clock->sleeps_begun();
  p.rig.clock->advance(1s);
  ASSERT_TRUE(p.rig.clock->await_sleeps(begun + 1, 20s));
  EXPECT_TRUE(p.server.requests().empty());
  unreadable->failing = false;
  p.tick(1s, 1);
  EXPECT_EQ(p.rig.cursors->load("poller\x1fpage"), CursorResult<std::optional<std::string>>(""));
  p.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: http_poll 'poller': poll failed: cannot settle the page a stop left: "
            "connection error: disk I/O error\n");
}

// What a stream holds: "message:<text>" or "request:<input>" for each event, in order.
std::vector<std::string> recorded_items(const std::vector<events::Event>& stream) {
  std::vector<std::string> out;
  for (const auto& e : stream) {
    if (const auto* r = e.kind.get_if<events::PipelineRequested>())
      out.push_back("request:" + r->inputs.at("message"));
    else
      out.push_back("message:" + test::message_text(e));
  }
  return out;
}

// A page whose cursor can move only at its end (newest first) is asked for again after a failed
// publish, and after a kill at any append of it; its items carry a counter that changes between
// the two replies, and are known by their cursor value. No item is recorded twice: an item's
// message and request go on record together or not at all.
TEST(HttpPollTest, APageAskedForAgainRecordsEachItemOnce) {
  auto page_of = [](int seen) {
    return nlohmann::json{{"items",
                           {{{"id", 7}, {"s", "x"}, {"t", "seven"}, {"seen", seen}},
                            {{"id", 6}, {"s", "x"}, {"t", "six"}, {"seen", seen}},
                            {{"id", 5}, {"s", "x"}, {"t", "five"}, {"seen", seen}}}}};
  };
  const std::vector<std::string> once = {"message:seven", "request:seven", "message:six",
                                         "request:six",   "message:five",  "request:five"};
  for (std::size_t cut = 0; cut < 6; ++cut) {
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(std::to_string(cut) + (killed ? " killed" : " refused"));
      store_test::ScratchDir dir;
      auto inner = events::open_store(events::SqliteBackend{dir.file("e.db")});
      ASSERT_TRUE(inner);
      auto hooked = std::make_shared<test::HookedStore>(*inner);
      PollRig p;
      p.rig.store = hooked;
      // The service reads no stream whole: an item cut off is looked up in its own run's rows.
      p.rig.bus = std::make_shared<events::EventBus>(std::make_shared<WholeStreamsRefused>(hooked));
      std::optional<std::optional<std::string>> row_at_cut;  // the page row when `cut` came
      std::atomic<bool> refusing{true};
      hooked->set_hook([&](std::size_t n, events::Event&) -> std::optional<events::StoreError> {
        if (!refusing || n != cut) return std::nullopt;
        if (auto row = p.rig.cursors->load("poller\x1fpage")) row_at_cut = *row;
        return events::StoreError::connection("disk is full");
      });
      p.server.script({{{"json", page_of(1)}}, {{"json", page_of(2)}}});
      const std::string entry =
          "type: http_poll\nurl: " + p.server.url() +
          "/\ninterval_secs: 1\nextract: {items: '$.items[*]', stream_id: $.s, content: $.t}\n"
          "cursor: {param: after, from_item: $.id}\npipeline: echo\n";
      p.start(entry);
      p.tick(1s, 1);
      refusing = false;
      std::size_t requests = 1;
      if (killed) {
        // As if the process had died at that append: the rows stay as they were then.
        p.stop();
        ASSERT_TRUE(row_at_cut);
        ASSERT_TRUE(p.rig.cursors->save("poller\x1fpage", row_at_cut->value_or("")));
        ASSERT_TRUE(p.rig.cursors->save("poller", "4"));
        p.start(entry);
      }
      p.tick(1s, ++requests);
      EXPECT_EQ(recorded_items(p.rig.stream("x")), once);
      EXPECT_EQ(p.rig.cursors->load("poller"), CursorResult<std::optional<std::string>>("7"));
      // Taken whole, the page is forgotten: the next page starts afresh.
      EXPECT_EQ(p.rig.cursors->load("poller\x1fpage"),
                CursorResult<std::optional<std::string>>(""));
      p.stop();
    }
  }
}

// Items of one page that share a cursor value (two updates in one second) are each recorded.
TEST(HttpPollTest, ItemsSharingACursorValueAreEachRecorded) {
  PollRig p;
  p.server.script({{"json",
                    {{"items",
                      {{{"at", "10:00"}, {"s", "x"}, {"t", "a"}},
                       {{"at", "10:00"}, {"s", "x"}, {"t", "b"}},
                       {{"at", "09:59"}, {"s", "x"}, {"t", "c"}}}}}}});
  p.start("type: http_poll\nurl: " + p.server.url() +
          "/\ninterval_secs: 1\nextract: {items: '$.items[*]', stream_id: $.s, content: $.t}\n"
          "cursor: {param: after, from_item: $.at}\n");
  p.tick(1s, 1);
  std::vector<std::string> texts;
  for (const auto& e : p.rig.stream("x")) texts.push_back(test::message_text(e));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
  p.stop();
}

// Pages that overlap (a feed that returns `id >= since`, or its latest items whatever the
// cursor) and a start that lost its cursor row return items taken before: each is recorded once,
// known by its key in the store, with or without a pipeline.
TEST(HttpPollTest, AnItemOnRecordIsNotRecordedAgainByALaterPollOrStart) {
  auto page_of = [](std::initializer_list<int> ids) {
    nlohmann::json items = nlohmann::json::array();
    for (int id : ids)
      items.push_back({{"id", id}, {"s", "x"}, {"t", std::to_string(id)}, {"at", id * 10}});
    return nlohmann::json{{"json", {{"items", items}}}};
  };
  for (const char* pipeline : {"echo", ""}) {
    SCOPED_TRACE(*pipeline ? "with a pipeline" : "messages only");
    PollRig p;
    const std::string entry =
        "type: http_poll\nurl: " + p.server.url() +
        "/\ninterval_secs: 1\nextract: {items: '$.items[*]', stream_id: $.s, content: $.t}\n"
        "cursor: {param: since, from_item: $.id}\n" +
        (*pipeline ? std::string("pipeline: ") + pipeline + "\n" : std::string());
    p.server.script({page_of({1, 2, 3}), page_of({3, 4}), page_of({2, 3, 4, 5})});
    p.start(entry);
    p.tick(1s, 1);
    p.tick(1s, 2);
    p.tick(1s, 3);
    p.stop();
    // Its cursor row lost, the input is asked for everything again.
    ASSERT_TRUE(p.rig.cursors->save("poller", ""));
    p.server.reset();
    p.server.script({page_of({1, 2, 3, 4, 5, 6})});
    p.start(entry);
    p.tick(1s, 1);
    p.stop();
    std::vector<std::string> texts;
    for (const auto& e : p.rig.stream("x"))
      if (e.kind.is<events::UserMessageReceived>()) texts.push_back(test::message_text(e));
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(p.rig.stream("x").size(), texts.size() * (*pipeline ? 2 : 1));
  }
}

TEST(HttpPollTest, AReplyOverMaxBytesFailsThePollAndPublishesNothing) {
  struct Case {
    std::string setting;
    std::size_t items;  // published; none when the reply is refused
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"max_bytes: 200\n", 0,
       "warning: http_poll 'poller': poll failed: the reply is larger than 200 bytes (the "
       "`max_bytes` setting of the connector)\n"},
      {"max_bytes: 2000\n", 20, ""},
      {"", 20, ""},
  };
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) items.push_back({{"s", "x"}, {"t", "item " + std::to_string(i)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    PollRig p;
    p.server.script({{"json", {{"items", items}}}});
    p.start("type: http_poll\nurl: " + p.server.url() +
            "/\ninterval_secs: 1\nextract: {items: '$.items[*]', stream_id: $.s, content: $.t}\n" +
            c.setting);
    ::testing::internal::CaptureStderr();
    p.tick(1s, 1);
    const std::string warned = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warned, c.warning);
    EXPECT_EQ(p.rig.stream("x").size(), c.items);
    p.stop();
  }
}

TEST(HttpPollTest, BuildAndStartRefusals) {
  struct Case {
    std::string entry, error;
  };
  const std::string extract = "\nextract: {items: $.a, stream_id: $.b, content: $.c}";
  const std::vector<Case> cases = {
      {"type: http_poll" + extract, "missing field `url`"},
      {"type: http_poll\nurl: u\nextract: {items: $.a, stream_id: $.b}", "missing field `content`"},
      {"type: http_poll\nurl: u\ncursor: {param: p}" + extract, "missing field `from_item`"},
      {"type: http_poll\nurl: u\ninterval_secs: 0" + extract,
       "invalid configuration: interval_secs must be > 0"},
      {"type: http_poll\nurl: u\nfilter: {$.a: x}" + extract,
       "data did not match any variant of untagged enum FilterRule"},
      {"type: http_poll\nurl: u\nfilter: {'$[': {equals: 1}}" + extract,
       "invalid configuration: filter: invalid JSONPath '$[': "},
      {"type: http_poll\nurl: u\nextract: {items: $.a, stream_id: $.b, content: $.c, user: '$..['}",
       "invalid configuration: extract.user: invalid JSONPath '$..[': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto built = HttpPollFactory().build("p", yaml(c.entry));
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().message.starts_with(c.error)) << built.error().message;
  }
  Rig rig;
  auto spaced = build_poll("type: http_poll\nurl: u\nmethod: 'G ET'" + extract);
  auto refused = spaced->start("p", rig.context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid configuration: invalid HTTP method 'G ET'");
}

TEST(HttpPollTest, LowerCaseMethodAndHeadersAreSent) {
  PollRig p;
  p.server.script({{"json", {{"a", nlohmann::json::array()}}}});
  p.start("type: http_poll\nurl: " + p.server.url() +
          "/x\nmethod: put\ninterval_secs: 3\nheaders: {X-Key: k}\n"
          "extract: {items: '$.a[*]', stream_id: $.b, content: $.c}");
  p.tick(3s, 1);
  auto requests = p.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].header("X-Key"), "k");
  p.stop();
}

}  // namespace
}  // namespace velk::connectors
