/*
 * Tests the HTTP POST output connector against a scripted fake server. Each test builds the
 * connector from a YAML entry, starts it on a rig whose bus stores events, publishes events and
 * then waits until an outbound report (dispatched or failed) appears on the handled event's
 * stream. Swapping the context's clock for a recording one lets the retry waits be read back. The
 * kept output position (`keep_output_cursor`) decides what a later start sends again or skips, and
 * the two tests that use a second store handle show how reports stored by another process stop
 * repeat posts.
 */
#include "connectors/http_post.hpp"

#include <gtest/gtest.h>

#include "connectors/connector_rig.hpp"
#include "support/fake_model_server.hpp"
#include "net/http_client.hpp"

namespace velk::connectors {
namespace {

using namespace std::chrono_literals;
using test::Rig;
using test::yaml;

// Builds under the name "post" and throws the build error's message, so a bad entry ends the test
// with that text instead of handing back an empty pointer.
std::unique_ptr<OutputConnector> build_post(const std::string& entry) {
  auto built = HttpPostFactory().build("post", yaml(entry));
  if (!built) throw std::runtime_error(built.error().message);
  return std::move(*built);
}

// The outbound report of the one handled event.
const events::Event* report_of(const std::vector<events::Event>& events) {
  // Returns a pointer to the first dispatched or failed report in `events`, or null while none is
  // stored; the pointer stays valid only as long as that vector does.
  for (const auto& e : events)
    if (e.kind.is<events::OutboundDispatched>() || e.kind.is<events::OutboundFailed>()) return &e;
  return nullptr;
}

// Each case gets its own rig and recording clock, and the server is reset first, so the request
// count and waits checked belong to that case alone.
TEST(HttpPostTest, RetryAndWaitTable) {
  testing::FakeModelServer server;
  using Replies = nlohmann::json;
  struct Case {
    std::string label;
    std::string retry;  // YAML of the entry's retry key, or empty
    Replies replies;
    // How many requests the server must have received before the report is stored.
    std::size_t requests;
    // The waits the clock was asked for, in order; when every attempt fails there is one fewer
    // than the attempts.
    std::vector<std::chrono::milliseconds> waits;
    std::string outcome;  // "dispatched <status>" or the failure reason
  };
  auto status = [](int s) { return nlohmann::json{{"status", s}}; };
  auto with_header = [](int s, std::string v) {
    return nlohmann::json{{"status", s}, {"headers", {{"Retry-After", v}}}};
  };
  auto with_json = [](int s, nlohmann::json body) {
    return nlohmann::json{{"status", s}, {"json", body}};
  };
  // A 429 body that gives its delay as `parameters.retry_after`; the "503 JSON body is not read"
  // case shows it counts only for 429.
  const nlohmann::json after7 = {{"parameters", {{"retry_after", 7}}}};
  // Defaults seen here: 3 attempts with waits 1s then 5s, and a backoff of 1, 5, 30 whose last
  // entry repeats (5 attempts wait 1s, 5s, 30s, 30s). A Retry-After of " +1000 " is trimmed and
  // capped at 300s. A fractional, negative or date-form delay falls back to the backoff. A short
  // backoff [2] repeats 2s, and an empty backoff waits 1s. 404 and 499 end at once, 599 is
  // retried, and 0 attempts sends nothing.
  const std::vector<Case> cases = {
      {"503 every time",
       "",
       {status(503), status(503), status(503)},
       3,
       {1s, 5s},
       "gave up after 3 attempts (last: HTTP 503 Service Unavailable)"},
      {"429 Retry-After 2", "", {with_header(429, "2"), status(200)}, 2, {2s}, "dispatched 200"},
      {"429 Retry-After capped",
       "",
       {with_header(429, " +1000 "), status(200)},
       2,
       {300s},
       "dispatched 200"},
      {"429 JSON delay", "", {with_json(429, after7), status(204)}, 2, {7s}, "dispatched 204"},
      {"429 fractional JSON delay",
       "",
       {with_json(429, {{"parameters", {{"retry_after", 7.5}}}}), status(200)},
       2,
       {1s},
       "dispatched 200"},
      {"429 negative JSON delay",
       "",
       {with_json(429, {{"parameters", {{"retry_after", -1}}}}), status(200)},
       2,
       {1s},
       "dispatched 200"},
      {"503 Retry-After 10", "", {with_header(503, "10"), status(200)}, 2, {10s}, "dispatched 200"},
      {"503 JSON body is not read",
       "",
       {with_json(503, after7), status(200)},
       2,
       {1s},
       "dispatched 200"},
      {"date-form Retry-After",
       "",
       {with_header(503, "Wed, 21 Oct 2015 07:28:00 GMT"), status(200)},
       2,
       {1s},
       "dispatched 200"},
      {"404 is final", "", {status(404)}, 1, {}, "HTTP 404 Not Found"},
      {"unknown status", "", {status(499)}, 1, {}, "HTTP 499 <unknown status code>"},
      {"599 is retried", "", {status(599), status(200)}, 2, {1s}, "dispatched 200"},
      {"201", "", {status(201)}, 1, {}, "dispatched 201"},
      {"attempts 0", "\nretry: {attempts: 0}", {}, 0, {}, "gave up after 0 attempts"},
      {"empty backoff",
       "\nretry: {backoff_secs: []}",
       {status(500), status(500), status(500)},
       3,
       {1s, 1s},
       "gave up after 3 attempts (last: HTTP 500 Internal Server Error)"},
      {"short backoff",
       "\nretry: {attempts: 4, backoff_secs: [2]}",
       {status(502), status(502), status(502), status(502)},
       4,
       {2s, 2s, 2s},
       "gave up after 4 attempts (last: HTTP 502 Bad Gateway)"},
      {"only attempts",
       "\nretry: {attempts: 5}",
       {status(500), status(500), status(500), status(500), status(500)},
       5,
       {1s, 5s, 30s, 30s},
       "gave up after 5 attempts (last: HTTP 500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.reset();
    // The "attempts 0" case has no replies, so the server is left with an empty script.
    if (!c.replies.empty()) server.script(c.replies);
    Rig rig;
    auto clock = std::make_shared<test::RecordingClock>();
    auto context = rig.context();
    // Only this context uses the recording clock; `waits()` below reads back what the retry loop
    // asked it to wait.
    context.clock = clock;
    auto output = build_post("type: http_post\nurl: " + server.url() +
                             "/hook\non: [ResponseReady]" + c.retry);
    auto handle = output->start("post", context);
    ASSERT_TRUE(handle) << handle.error().to_string();
    ASSERT_TRUE(rig.bus->publish(events::Event::create(
        "run-1", events::ResponseReady{.conversation_id = "c", .content = "x"}, "engine")));
    const events::Event* report = nullptr;
    std::vector<events::Event> events;
    // `events` is kept outside the lambda so `report` still points into live storage once the wait
    // ends.
    ASSERT_TRUE(test::eventually([&] {
      events = rig.stream("run-1");
      report = report_of(events);
      return report != nullptr;
    }));
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(clock->waits(), c.waits);
    // A dispatched report is compared as "dispatched <status>"; any other report must be a failure
    // whose reason equals the outcome.
    if (const auto* ok = report->kind.get_if<events::OutboundDispatched>())
      EXPECT_EQ("dispatched " + std::to_string(ok->status), c.outcome);
    else
      EXPECT_EQ(report->kind.get_if<events::OutboundFailed>()->reason, c.outcome);
    // The report's source is the name passed to `start`, not the one given at build.
    EXPECT_EQ(report->source, "post");
  }
}

TEST(HttpPostTest, RendersTheRequestAndReportsOnTheEventsStream) {
  testing::FakeModelServer server;
  server.script(nlohmann::json{{"status", 200}});
  Rig rig;
  // The URL and the header are templates rendered from the handled event; the method is written
  // lower-case and sent as PUT.
  auto output = build_post("type: http_post\nurl: '" + server.url() +
                           "/chat/{{ event.stream_id }}'\nmethod: put\non: [response_ready]\n"
                           "headers: {X-Kind: '{{ event.kind }}'}\n"
                           "body_template: '{{ event.content }}'");
  auto handle = output->start("bot", rig.context());
  ASSERT_TRUE(handle);
  const auto corr = util::Uuid::new_v4();
  // WorkflowStarted is not in `on`, so it is stored but never posted; the single request checked
  // below confirms it.
  ASSERT_TRUE(rig.bus->publish(events::Event::create("s1", events::WorkflowStarted{}, "engine")));
  auto handled =
      events::Event::create("s1", events::ResponseReady{.conversation_id = "c", .content = "hello"},
                            "engine")
          .with_correlation(corr);
  // The id is read before the event is moved into the bus, for the check against the
  // X-Velk-Event-Id header.
  const util::Uuid id = handled.id;
  ASSERT_TRUE(rig.bus->publish(std::move(handled)));
  ASSERT_TRUE(test::eventually([&] { return report_of(rig.stream("s1")) != nullptr; }));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/chat/s1");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[0].header("X-Kind"), "response_ready");
  // A templated body is sent with no Content-Type header.
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[0].header("X-Velk-Event-Id"), id.to_string());
  auto events = rig.stream("s1");
  const auto* report = report_of(events);
  const auto* dispatched = report->kind.get_if<events::OutboundDispatched>();
  ASSERT_NE(dispatched, nullptr);
  EXPECT_EQ(dispatched->sink, "bot");
  EXPECT_EQ(dispatched->sink_type, "http_post");
  // `triggered_by` names the event kind in snake case, the same text the X-Kind header rendered.
  EXPECT_EQ(dispatched->triggered_by, "response_ready");
  // The report carries the handled event's correlation id, so it joins that run.
  EXPECT_EQ(report->correlation_id, corr);
}

// A delivery the stop cuts short is not recorded as failed: the service's next start sends it
// again, with the same event id, so the receiver can tell the repeat.
TEST(HttpPostTest, ADeliveryCutByTheStopIsSentAgainAtTheNextStart) {
  testing::FakeModelServer server;
  // The first request hangs and never answers; the second is answered 200.
  server.script(nlohmann::json{{{"hang", true}}, {{"status", 200}}});
  Rig rig;
  auto context = rig.context();
  // As in the service, the output's position is kept across starts, so a new start resumes where
  // the last one stopped.
  context.keep_output_cursor = true;
  auto output = build_post("type: http_post\nurl: " + server.url() + "/hook\non: [ResponseReady]");
  auto event = events::Event::create(
      "s", events::ResponseReady{.conversation_id = "c", .content = "x"}, "engine");
  const std::string id = event.id.to_string();
  {
    auto handle = output->start("post", context);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(rig.bus->publish(std::move(event)));
    ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 1; }));
  }
  // The cut delivery left no report, neither failed nor dispatched.
  EXPECT_EQ(report_of(rig.stream("s")), nullptr);
  // The second start sends the same event again, and it is answered 200.
  auto handle = output->start("post", context);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(test::eventually([&] { return report_of(rig.stream("s")) != nullptr; }));
  EXPECT_TRUE(report_of(rig.stream("s"))->kind.is<events::OutboundDispatched>());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Velk-Event-Id"), id);
  EXPECT_EQ(requests[1].header("X-Velk-Event-Id"), id);
}

// Collects every outbound report, dispatched or failed, in stream order.
std::vector<events::Event> reports_in(const std::vector<events::Event>& events) {
  std::vector<events::Event> reports;
  for (const auto& e : events)
    if (e.kind.is<events::OutboundFailed>() || e.kind.is<events::OutboundDispatched>())
      reports.push_back(e);
  return reports;
}

// A ResponseReady event whose content is what `answers_post` posts as the body; the stream
// defaults to "s".
events::Event answer(const std::string& content, const std::string& stream = "s") {
  return events::Event::create(
      stream, events::ResponseReady{.conversation_id = "c", .content = content}, "engine");
}

// An output that posts each answer's content to the server's /hook.
std::unique_ptr<OutputConnector> answers_post(const testing::FakeModelServer& server) {
  return build_post("type: http_post\nurl: " + server.url() +
                    "/hook\non: [ResponseReady]\nbody_template: '{{ event.content }}'");
}

// Outside the service (`velk run`) the stop waits for every delivery of what was stored before
// it, retries included, and records what each really got, naming the event it delivered.
TEST(HttpPostTest, OutsideTheServiceTheStopFinishesEveryDelivery) {
  testing::FakeModelServer server;
  // The first request gets 503, then every later one gets 200 after 0.2s, so deliveries are still
  // under way when the stop comes.
  server.script(
      nlohmann::json{{{"status", 503}}, {{"status", 200}, {"delay", 0.2}, {"repeat", true}}});
  Rig rig;
  auto clock = std::make_shared<test::RecordingClock>();
  auto context = rig.context();
  context.clock = clock;
  auto output = answers_post(server);
  auto handle = output->start("post", context);
  ASSERT_TRUE(handle);
  std::vector<util::Uuid> ids;
  for (int i = 0; i < 5; ++i) {
    // Each answer goes on its own stream, so `rig.all()` is needed to gather the five reports.
    auto event = answer(std::to_string(i), "s" + std::to_string(i));
    ids.push_back(event.id);
    ASSERT_TRUE(rig.bus->publish(std::move(event)));
  }
  // Cancel and join return only after every delivery stored before the stop is done, including the
  // retry of the first.
  handle->cancel();
  handle->task.join();
  auto requests = server.requests();
  // Five answers plus one retry of the first, which got 503.
  ASSERT_EQ(requests.size(), 6u);  // the first answered 503 once, then 200
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::milliseconds>{1s}));
  auto reports = reports_in(rig.all());
  ASSERT_EQ(reports.size(), 5u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_TRUE(reports[i].kind.is<events::OutboundDispatched>());
    // Each report names the event it delivered through `causation_id`, in publish order.
    EXPECT_EQ(reports[i].causation_id, ids[i]);
    // `requests[0]` is the refused first try of answer "0", so answer i's accepted request is at i
    // + 1.
    EXPECT_EQ(requests[i + 1].body, std::to_string(i));
  }
}

// A service's output resumes after its kept position, and what an output of the same name
// reported on meanwhile (a `velk run` of the project) is not posted again; what nobody
// delivered is.
TEST(HttpPostTest, AServiceStartSkipsWhatARunOutsideItDelivered) {
  testing::FakeModelServer server;
  server.script(nlohmann::json{{"status", 200}, {"repeat", true}});
  Rig rig;
  auto service = rig.context();
  service.keep_output_cursor = true;
  auto output = answers_post(server);
  ASSERT_TRUE(rig.bus->publish(events::Event::create("s", events::WorkflowStarted{}, "e")));
  // The returned handle is a temporary that is destroyed at once, so this start only keeps a
  // position after WorkflowStarted and then stops.
  ASSERT_TRUE(output->start("post", service));  // keeps its position and stops at once
  {
    // A plain run context keeps no position; this output delivers a, b and c and stops at the end
    // of the block.
    auto run = output->start("post", rig.context());
    ASSERT_TRUE(run);
    for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(rig.bus->publish(answer(text)));
  }
  ASSERT_EQ(server.requests().size(), 3u);
  // Published while no output is running, so no one delivers it until the service starts again.
  ASSERT_TRUE(rig.bus->publish(answer("missed")));
  auto handle = output->start("post", service);
  ASSERT_TRUE(handle);
  // The resumed service finds the run's reports for a, b and c and posts only "missed", which
  // makes four reports in all.
  ASSERT_TRUE(test::eventually([&] { return reports_in(rig.all()).size() == 4; }));
  ASSERT_TRUE(rig.bus->publish(answer("later")));
  ASSERT_TRUE(test::eventually([&] { return reports_in(rig.all()).size() == 5; }));
  std::vector<std::string> bodies;
  for (const auto& r : server.requests()) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"a", "b", "c", "missed", "later"}));
}

// In the service, a report another process's output of the same name stored while this one
// was busy with the events before it keeps this one from posting that event too.
TEST(HttpPostTest, AReportStoredBeforeTheEventsTurnKeepsItFromBeingPosted) {
  testing::FakeModelServer server;
  server.script(
      nlohmann::json{{{"status", 200}, {"hold", "first"}}, {{"status", 200}, {"repeat", true}}});
  Rig rig;
  auto service = rig.context();
  service.keep_output_cursor = true;
  auto output = answers_post(server);
  auto handle = output->start("post", service);
  ASSERT_TRUE(handle);
  // A second store handle stands for another process; its appends reach the store without going
  // through this bus.
  auto other = rig.open();
  auto first = answer("first");
  auto elsewhere = answer("delivered elsewhere");
  ASSERT_TRUE(other->append(first));
  ASSERT_TRUE(other->append(elsewhere));
  // Only `first` is announced to this bus; `elsewhere` is stored but not announced.
  rig.bus->publish_external(std::make_shared<const events::Event>(first));
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 1; }));
  // While the first is held, the other process records its delivery of the second.
  auto report = test::delivery_report("s", "post", "http_post", elsewhere.id);
  ASSERT_TRUE(other->append(report));
  net::HttpClient client;
  net::HttpRequest release;
  release.method = "POST";
  release.url = server.url() + "/_control/release";
  release.body = R"({"name": "first"})";
  release.timeout = std::chrono::seconds(10);
  // Releases the held reply, which lets the output move on to `elsewhere` and then to "last".
  ASSERT_TRUE(client.send(release, {}));
  ASSERT_TRUE(rig.bus->publish(answer("last")));
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() >= 2; }));
  handle->cancel();
  handle->task.join();
  std::vector<std::string> bodies;
  for (const auto& r : server.requests()) bodies.push_back(r.body);
  // "delivered elsewhere" was never posted by this output.
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "last"}));
}

TEST(HttpPostTest, BuildAndStartRefusals) {
  struct Case {
    std::string entry, error;
  };
  // Template errors are caught at build and are prefixed with the field they came from.
  const std::vector<Case> cases = {
      {"type: http_post", "missing field `url`"},
      {"type: http_post\nurl: '{{ event.'", "url template: "},
      {"type: http_post\nurl: u\nbody_template: '{% if %}'", "body_template: "},
      {"type: http_post\nurl: u\nheaders: {X-A: '{{'}", "header 'X-A' template: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto built = HttpPostFactory().build("p", yaml(c.entry));
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().message.starts_with(c.error)) << built.error().message;
  }
  Rig rig;
  // The method is checked only at start, so this entry builds; the start fails before any request
  // is sent.
  auto output = build_post("type: http_post\nurl: http://127.0.0.1:1/\nmethod: 'P OST'");
  auto handle = output->start("p", rig.context());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(), "invalid configuration: invalid HTTP method 'P OST'");
}

TEST(HttpPostTest, AnUnusableUrlFailsEveryAttempt) {
  Rig rig;
  auto clock = std::make_shared<test::RecordingClock>();
  auto context = rig.context();
  context.clock = clock;
  // Each attempt fails on the URL itself, so the default 3 attempts run with waits of 1s and 5s
  // between them.
  auto output = build_post("type: http_post\nurl: 'not a url'\non: [WorkflowStarted]");
  auto handle = output->start("p", context);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(rig.bus->publish(events::Event::create("s", events::WorkflowStarted{}, "engine")));
  ASSERT_TRUE(test::eventually([&] { return report_of(rig.stream("s")) != nullptr; }));
  // The reason names what the last attempt got.
  EXPECT_EQ(report_of(rig.stream("s"))->kind.get_if<events::OutboundFailed>()->reason,
            "gave up after 3 attempts (last: invalid URL: Bad scheme)");
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::milliseconds>{1s, 5s}));
}

}  // namespace
}  // namespace velk::connectors
