/*
 * Tests the http_inbound webhook end to end over real HTTP on a free port. A POST to the
 * configured path is checked for auth, parsed as JSON, and mined by the extract paths for stream,
 * content and correlation id. It is then recorded as a message and, when a pipeline is set, a
 * pipeline request sharing that correlation id. A RequestLedger in the context turns correlation
 * ids into retry keys by consulting the store and in-flight claims, and a RunBacklog can refuse a
 * call before anything is recorded. Stub stores that fail appends or look-ups show which status
 * each failure gets.
 */
#include "connectors/http_inbound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <cstdio>
#include <thread>

#include "connectors/connector_rig.hpp"
#include "connectors/request_ledger.hpp"
#include "support/free_port.hpp"
#include "support/python.hpp"
#include "util/crypto.hpp"
#include "net/http_client.hpp"

namespace velk::connectors {
namespace {

using namespace std::chrono_literals;
using test::Rig;
using test::yaml;

// Throws instead of returning the error, so a bad entry fails the calling test with the factory's
// message.
std::unique_ptr<InputConnector> build_hook(const std::string& entry) {
  auto built = HttpInboundFactory().build("hook", yaml(entry));
  if (!built) throw std::runtime_error(built.error().message);
  return std::move(*built);
}

// The defaults describe a POST to /hook, the path the hooks here listen on, so each case states
// only what differs.
struct Call {
  std::string body;
  std::vector<net::HttpHeader> headers;
  std::string method = "POST";
  std::string path = "/hook";
};

std::expected<net::HttpResponse, net::HttpError> send(std::uint16_t port, const Call& call) {
  // One client, created on first use, is shared by every call to send in the process.
  static net::HttpClient client;
  net::HttpRequest request;
  request.method = call.method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + call.path;
  request.headers = call.headers;
  request.body = call.body;
  request.timeout = 30s;
  return client.send(request);
}

using velk::testing::free_port;

// Computes the hex HMAC-SHA256 of body under secret with Python's hmac module, so the server's
// check is compared against an implementation other than its own. The body reaches the script
// through a temporary file on stdin, so its bytes arrive unchanged. The process id in the file
// name keeps concurrent test processes from sharing the file.
std::string hmac_by_python(const std::string& secret, const std::string& body) {
  std::string script = std::string(velk::testing::kDebianPython) +
                       " -c \"import hmac,hashlib,sys; sys.stdout.write(hmac.new(b'" + secret +
                       "', sys.stdin.buffer.read(), hashlib.sha256).hexdigest())\"";
  std::string path = "/tmp/velk-hmac-" + std::to_string(::getpid()) + ".in";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  std::FILE* p = ::popen((script + " < " + path).c_str(), "r");
  std::string out;
  char buf[128];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::remove(path.c_str());
  return out;
}

// The stream comes from $.chat, the content from $.text and the correlation id from $.corr. The
// corr field is optional: bodies without it are accepted.
const std::string kExtract =
    "extract: {stream_id: $.chat, content: $.text, correlation_id: $.corr}\n";

// The rig's context, its requests claimed in `ledger`.
ConnectorContext ledger_context(Rig& rig, std::shared_ptr<RequestLedger> ledger) {
  ConnectorContext context = rig.context();
  context.ledger = std::move(ledger);
  return context;
}

// A webhook on `port` at /hook that runs pipeline p, taking each request's ids by kExtract.
std::unique_ptr<InputConnector> hook_for_p(std::uint16_t port) {
  return build_hook("type: http_inbound\nport: " + std::to_string(port) +
                    "\npath: /hook\npipeline: p\n" + kExtract);
}

// Sends fifteen requests to one bearer-protected hook and checks status, body and headers; only
// the first may record anything.
TEST(HttpInboundTest, StatusAndBodyTable) {
  Rig rig;
  const auto port = free_port();
  const std::string bearer_port = std::to_string(port);
  auto hook =
      build_hook("type: http_inbound\nport: " + bearer_port +
                 "\npath: /hook\npipeline: p\nauth: {type: bearer, token: s3cret}\n" + kExtract);
  auto handle = hook->start("hook", rig.context());
  ASSERT_TRUE(handle) << handle.error().to_string();

  // 200 opening and 200 closing brackets nest deeper than the parser allows; the expected detail
  // shows it stopping at column 128.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const auto auth = net::HttpHeader{"Authorization", "Bearer s3cret"};
  struct Case {
    std::string label;
    Call call;
    int status;
    std::string body;
  };
  // Authorization is checked before the body is parsed, so "auth before JSON" gets 401 rather than
  // 400. The token must match exactly, with the scheme written "Bearer" and a single space.
  const std::vector<Case> cases = {
      {"accepted", {R"({"chat":"c1","text":"hi"})", {auth}}, 200, ""},
      {"no header",
       {R"({"chat":"c1","text":"hi"})", {}},
       401,
       R"({"error":"unauthorized","detail":"bearer token missing or invalid"})"},
      {"lower-case scheme",
       {R"({})", {{"Authorization", "bearer s3cret"}}},
       401,
       R"({"error":"unauthorized","detail":"bearer token missing or invalid"})"},
      {"two blanks",
       {R"({})", {{"Authorization", "Bearer  s3cret"}}},
       401,
       R"({"error":"unauthorized","detail":"bearer token missing or invalid"})"},
      {"shorter",
       {R"({})", {{"Authorization", "Bearer s3cre"}}},
       401,
       R"({"error":"unauthorized","detail":"bearer token missing or invalid"})"},
      {"longer",
       {R"({})", {{"Authorization", "Bearer s3crett"}}},
       401,
       R"({"error":"unauthorized","detail":"bearer token missing or invalid"})"},
      {"auth before JSON",
       {"not json", {}},
       401,
       R"({"error":"unauthorized","detail":"bearer token missing or invalid"})"},
      {"not JSON",
       {"not json", {auth}},
       400,
       R"({"error":"invalid_json","detail":"expected ident at line 1 column 2"})"},
      {"JSON and more",
       {R"({"chat":"c"} x)", {auth}},
       400,
       R"({"error":"invalid_json","detail":"trailing characters at line 1 column 14"})"},
      {"too deep",
       {deep, {auth}},
       400,
       R"({"error":"invalid_json","detail":"recursion limit exceeded at line 1 column 128"})"},
      {"no stream",
       {R"({"text":"hi"})", {auth}},
       400,
       R"({"error":"extract_failed","detail":"extract.stream_id: no match"})"},
      {"null content",
       {R"({"chat":"c","text":null})", {auth}},
       400,
       R"({"error":"extract_failed","detail":"extract.content: value is null"})"},
      {"GET", {"", {auth}, "GET"}, 405, ""},
      {"other path", {R"({"chat":"c","text":"t"})", {auth}, "POST", "/hook2"}, 404, ""},
      {"limit", {std::string(2 * 1024 * 1024 + 1, ' '), {auth}}, 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = send(port, c.call);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    // For the 413 case only the status is compared; a body one byte over 2 MiB is refused.
    if (c.status != 413) {
      EXPECT_EQ(reply->body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(reply->header("Allow"), "POST");
    }
    if (!c.body.empty()) {
      EXPECT_EQ(reply->header("Content-Type"), "application/json");
    }
  }
  // Only the accepted call is on record, with its request.
  auto events = rig.stream("c1");
  // The message and its pipeline request share one correlation id, and the message's source is
  // "hook", the name passed to start.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(test::message_text(events[0]), "hi");
  EXPECT_EQ(events[0].source, "hook");
  EXPECT_EQ(events[1].kind.get_if<events::PipelineRequested>()->inputs.at("message"), "hi");
  EXPECT_EQ(events[0].correlation_id, events[1].correlation_id);
  EXPECT_EQ(rig.all().size(), 2u);
}

// With no pipeline, each call records only its message. A non-string content is stored as compact
// JSON with its keys sorted, so {"b":[1,2],"a":true} becomes {"a":true,"b":[1,2]}, and the number
// 42 names stream "42". A UUID in corr becomes the correlation id. A corr of "not a uuid" still
// gives the message a correlation id, different from id.
TEST(HttpInboundTest, ValuesAndCorrelationIds) {
  Rig rig;
  const auto port = free_port();
  auto hook = build_hook("type: http_inbound\nport: " + std::to_string(port) + "\npath: /hook\n" +
                         kExtract);
  auto handle = hook->start("in", rig.context());
  ASSERT_TRUE(handle);
  const std::string id = "0b9a6a4e-6f7e-4f43-9d0c-3c2f6d1e2a10";
  ASSERT_EQ(
      send(port, {R"({"chat":42,"text":{"b":[1,2],"a":true},"corr":")" + id + R"("})", {}})->status,
      200);
  ASSERT_EQ(send(port, {R"({"chat":"","text":"","corr":"not a uuid"})", {}})->status, 200);
  auto numbered = rig.stream("42");
  ASSERT_EQ(numbered.size(), 1u);  // no pipeline: the message alone
  EXPECT_EQ(test::message_text(numbered[0]), R"({"a":true,"b":[1,2]})");
  EXPECT_EQ(numbered[0].correlation_id->to_string(), id);
  auto empty = rig.stream("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(test::message_text(empty[0]), "");
  EXPECT_TRUE(empty[0].correlation_id);
  EXPECT_NE(empty[0].correlation_id->to_string(), id);
}

// The signature covers the raw body bytes. The header name matches regardless of case, but the hex
// digits must be lower case and the configured prefix sha256= is required. A body re-serialised
// without spaces fails although its JSON is equal, and a missing header fails. Only the signed
// call records a message.
TEST(HttpInboundTest, HmacSignedByPythonAndItsRefusals) {
  Rig rig;
  const auto port = free_port();
  auto hook =
      build_hook("type: http_inbound\nport: " + std::to_string(port) +
                 "\npath: /hook\nauth: {type: hmac, header: X-Signature, secret: k3y, prefix: "
                 "'sha256='}\n" +
                 kExtract);
  auto handle = hook->start("signed", rig.context());
  ASSERT_TRUE(handle);
  const std::string body = R"({"chat": "s", "text": "signed"})";
  const std::string sig = hmac_by_python("k3y", body);
  // 64 hex digits is the length of a SHA-256 digest, so the script returned a full signature.
  ASSERT_EQ(sig.size(), 64u);
  std::string upper = sig;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::string refused =
      R"({"error":"unauthorized","detail":"invalid HMAC signature in header 'X-Signature'"})";
  struct Case {
    std::string label, body;
    std::vector<net::HttpHeader> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"signed", body, {{"x-signature", "sha256=" + sig}}, 200},
      {"upper-case digits", body, {{"X-Signature", "sha256=" + upper}}, 401},
      {"no prefix", body, {{"X-Signature", sig}}, 401},
      {"re-serialised body",
       R"({"chat":"s","text":"signed"})",
       {{"X-Signature", "sha256=" + sig}},
       401},
      {"missing", body, {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = send(port, {c.body, c.headers});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply->body, refused);
    }
  }
  EXPECT_EQ(rig.stream("s").size(), 1u);
}

// With an empty bearer token or an empty HMAC secret, a request presenting the matching empty
// value is still refused. The matching values are an empty bearer token and the HMAC of the body
// under the empty key.
TEST(HttpInboundTest, EmptySecretsAdmitNobody) {
  Rig rig;
  // Each auth type gets its own hook on its own free port, and the single rig shows that neither
  // recorded anything.
  for (std::string auth : {"{type: bearer, token: ''}", "{type: hmac, header: X-S, secret: ''}"}) {
    SCOPED_TRACE(auth);
    const auto port = free_port();
    auto hook = build_hook("type: http_inbound\nport: " + std::to_string(port) +
                           "\npath: /hook\nauth: " + auth + "\n" + kExtract);
    auto handle = hook->start("h", rig.context());
    ASSERT_TRUE(handle);
    const std::string body = R"({"chat":"c","text":"t"})";
    std::string empty_mac = util::hex_encode(util::hmac_sha256("", body));
    auto reply = send(port, {body, {{"Authorization", "Bearer "}, {"X-S", empty_mac}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
  EXPECT_TRUE(rig.all().empty());
}

// Entry errors are reported by build; host parsing and bind failures appear only at start.
TEST(HttpInboundTest, BuildAndStartRefusals) {
  struct Case {
    std::string entry, error;
  };
  const std::vector<Case> cases = {
      {"type: http_inbound\nextract: {stream_id: $.a, content: $.b}", "missing field `port`"},
      {"type: http_inbound\nport: 1", "missing field `extract`"},
      {"type: http_inbound\nport: 1\npath: hook\nextract: {stream_id: $.a, content: $.b}",
       "invalid configuration: path 'hook' must begin with '/'"},
      {"type: http_inbound\nport: 1\npath: ''\nextract: {stream_id: $.a, content: $.b}",
       "invalid configuration: path '' must begin with '/'"},
      {"type: http_inbound\nport: 1\nauth: {type: bearer, token: '${env.TOKEN}'}\n"
       "extract: {stream_id: $.a, content: $.b}",
       "invalid configuration: auth.token holds an unexpanded placeholder"},
      {"type: http_inbound\nport: 1\nauth: {type: hmac, header: h, secret: 'x${y}'}\n"
       "extract: {stream_id: $.a, content: $.b}",
       "invalid configuration: auth.secret holds an unexpanded placeholder"},
      {"type: http_inbound\nport: 1\nauth: {type: basic}\nextract: {stream_id: $.a, content: $.b}",
       "unknown variant `basic`, expected one of `none`, `bearer`, `hmac`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto built = HttpInboundFactory().build("h", yaml(c.entry));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.error);
  }
  // Only the prefix is compared, because the JSONPath parser's own detail follows the colon.
  auto bad_path = HttpInboundFactory().build(
      "h", yaml("type: http_inbound\nport: 1\nextract: {stream_id: $.a, content: '$.b['}"));
  ASSERT_FALSE(bad_path);
  EXPECT_TRUE(bad_path.error().message.starts_with(
      "invalid configuration: extract.content: invalid JSONPath '$.b[': "))
      << bad_path.error().message;

  Rig rig;
  struct Start {
    std::string host, error;
  };
  // The host must be a literal address. A name is refused, and an IPv6 address needs brackets,
  // since the error shows host and port joined by a colon before parsing.
  const std::vector<Start> starts = {
      {"localhost",
       "invalid configuration: invalid host/port 'localhost:8080': invalid socket "
       "address syntax"},
      {"::1", "invalid configuration: invalid host/port '::1:8080': invalid socket address syntax"},
  };
  for (const auto& s : starts) {
    auto hook = build_hook("type: http_inbound\nhost: '" + s.host +
                           "'\nport: 8080\nextract: {stream_id: $.a, content: $.b}");
    auto handle = hook->start("h", rig.context());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().to_string(), s.error);
  }
  // Port 0 lets the bracketed IPv6 host bind to whatever port is free, showing the bracketed form
  // is accepted.
  auto first = build_hook(
      "type: http_inbound\nhost: '[::1]'\nport: 0\nextract: {stream_id: $.a, content: $.b}");
  EXPECT_TRUE(first->start("v6", rig.context()));

  // A listener held on a port makes the hook's bind to that same port fail with the OS error in
  // the message.
  auto taken = net::HttpServer::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  auto clash = build_hook("type: http_inbound\nport: " + std::to_string((*taken)->port()) +
                          "\nextract: {stream_id: $.a, content: $.b}");
  auto refused = clash->start("h", rig.context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "failed to bind listener on 127.0.0.1:" + std::to_string((*taken)->port()) +
                ": Address already in use (os error 98)");
}

// A store that refuses every append.
class RefusingStore final : public events::EventStore {
 public:
  // Both append paths fail with a connection error, so every publish fails, while reads and counts
  // describe an empty store.
  events::StoreResult<std::uint64_t> append(events::Event&) override {
    return std::unexpected(events::StoreError::connection("disk is full"));
  }
  events::StoreResult<std::vector<std::uint64_t>> append_all(std::span<events::Event>) override {
    return std::unexpected(events::StoreError::connection("disk is full"));
  }
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view,
                                                              std::uint64_t) override {
    return std::vector<events::Event>{};
  }
  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t, std::uint64_t) override {
    return std::vector<events::Event>{};
  }
  events::StoreResult<std::vector<events::GlobalEvent>> read_all_with_ids(std::uint64_t,
                                                                          std::uint64_t) override {
    return std::vector<events::GlobalEvent>{};
  }
  events::StoreResult<std::uint64_t> max_global_id() override { return 0; }
  events::StoreResult<std::uint64_t> last_sequence(std::string_view) override { return 0; }
  events::StoreResult<std::uint64_t> count(std::string_view,
                                           std::optional<std::string_view>) override {
    return 0;
  }
  events::StoreResult<std::uint64_t> verify_chain(std::string_view) override { return 0; }
  events::StoreResult<std::vector<events::StreamCount>> list_streams() override {
    return std::vector<events::StreamCount>{};
  }
  events::StoreResult<std::vector<events::Event>> find_unmatched(std::string_view,
                                                                 std::string_view) override {
    return std::vector<events::Event>{};
  }
};

// A failed append is answered 500, with the store's error text as the detail, under the code
// publish_failed.
TEST(HttpInboundTest, AStoreFailureIsAnsweredFiveHundred) {
  Rig rig(std::make_shared<RefusingStore>());
  const auto port = free_port();
  auto hook = hook_for_p(port);
  auto handle = hook->start("h", rig.context());
  ASSERT_TRUE(handle);
  auto reply = send(port, {R"({"chat":"c","text":"t"})", {}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, R"({"error":"publish_failed","detail":"connection error: disk is full"})");
}

// A call whose request the store refuses (after it would have taken the message) is answered
// 500 with nothing on record, so the caller's retry under the same id records one pair.
TEST(HttpInboundTest, ARetryAfterARefusedRequestRecordsOnePair) {
  store_test::ScratchDir dir;
  test::RefusingStore refusing(dir);
  Rig rig(refusing.store);
  const auto port = free_port();
  auto ledger = std::make_shared<RequestLedger>(rig.store);
  ConnectorContext context = ledger_context(rig, ledger);
  auto hook = hook_for_p(port);
  auto handle = hook->start("hook", context);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const std::string body =
      R"({"chat":"c","text":"hi","corr":")" + util::Uuid::new_v4().to_string() + R"("})";
  // Refusing only requests lets the message append through while the pipeline request fails. The
  // empty stream that follows shows the message is not left on record either.
  refusing.refuse(test::RefusingStore::Refuse::Requests);
  auto refused = send(port, {body, {}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_TRUE(rig.stream("c").empty());
  refusing.refuse(test::RefusingStore::Refuse::Nothing);
  // Two retries with the same body. The first records the pair, and the second is known by its
  // correlation id and records nothing, so the stream ends with one message and one request.
  for (int n = 0; n < 2; ++n) {
    auto retried = send(port, {body, {}});
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, 200);
  }
  const auto events = rig.stream("c");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].kind.is<events::UserMessageReceived>());
  EXPECT_TRUE(events[1].kind.is<events::PipelineRequested>());
  handle->cancel();
  EXPECT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + 5s));
}

// A store whose look-ups by correlation id fail with `cause`.
class BlindStore final : public velk::testing::ForwardingStore {
 public:
  // Forwards every call to inner except the correlation look-up.
  BlindStore(std::shared_ptr<events::EventStore> inner, events::StoreError::Cause cause)
      : ForwardingStore(std::move(inner)), cause_(cause) {}
  // Fails every look-up with the chosen cause, which decides the status the hook answers.
  events::StoreResult<bool> has_correlated(std::string_view, const util::Uuid&) override {
    return std::unexpected(events::StoreError::connection("cannot read the index", cause_));
  }

 private:
  events::StoreError::Cause cause_;
};

// A call whose correlation id the store cannot look up is refused and records nothing: taken as
// new, a retry of a call on record would run twice. A busy store says when to try again.
TEST(HttpInboundTest, ALookUpTheStoreCannotAnswerRefusesTheCallAndRecordsNothing) {
  using Cause = events::StoreError::Cause;
  // Busy maps to 503 with a Retry-After header, and Corrupt to 500 without one.
  for (const auto& [cause, status] :
       {std::pair{Cause::Busy, 503}, std::pair{Cause::Corrupt, 500}}) {
    SCOPED_TRACE(status);
    Rig plain;
    // Both the rig and the ledger go through the blind store, so the call meets the failing
    // look-up and the store stays empty.
    auto blind = std::make_shared<BlindStore>(plain.store, cause);
    Rig rig(blind);
    const auto port = free_port();
    ConnectorContext context = ledger_context(rig, std::make_shared<RequestLedger>(blind));
    auto hook = hook_for_p(port);
    auto handle = hook->start("hook", context);
    ASSERT_TRUE(handle) << handle.error().to_string();
    auto reply = send(
        port,
        {R"({"chat":"c","text":"hi","corr":")" + util::Uuid::new_v4().to_string() + R"("})", {}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body,
              R"({"error":"lookup_failed","detail":"connection error: cannot read the index"})");
    EXPECT_EQ(reply->header("Retry-After").has_value(), status == 503);
    EXPECT_TRUE(rig.all().empty());
    handle->cancel();
    EXPECT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + 5s));
  }
}

// Sixteen client threads share the counter next, each taking the next unclaimed index. Each of the
// 1000 bodies is therefore sent once and names its own stream load-i.
TEST(HttpInboundTest, AThousandConcurrentCallsAreAllOnRecord) {
  Rig rig;
  const auto port = free_port();
  auto hook = hook_for_p(port);
  auto handle = hook->start("load", rig.context());
  ASSERT_TRUE(handle);
  constexpr int kCalls = 1000;
  constexpr int kClients = 16;
  std::atomic<int> next{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      net::HttpClient client;
      // next++ is atomic, so no two threads get the same i, and each thread stops once the counter
      // reaches kCalls.
      for (int i = next++; i < kCalls; i = next++) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
        request.body = R"({"chat":"load-)" + std::to_string(i) + R"(","text":"m"})";
        request.timeout = 60s;
        auto reply = client.send(request);
        if (reply && reply->status == 200) ++ok;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kCalls);
  // Counting pipeline_requested on load-0 shows that stream got exactly one request, not
  // duplicates.
  auto stored = rig.store->count("load-0", std::string_view("pipeline_requested"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 1u);
  std::size_t requests = 0;
  for (const auto& e : rig.all())
    if (e.kind.is<events::PipelineRequested>()) ++requests;
  // A pipeline request for every call shows no append was lost or merged under concurrency.
  EXPECT_EQ(requests, static_cast<std::size_t>(kCalls));
  handle->cancel();
  EXPECT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + 5s));
}

}  // namespace
}  // namespace velk::connectors

namespace velk::connectors {
namespace {

// The backlog for pipeline p is built with 1. One added waiting run is then enough to refuse the
// next call with 503 and a Retry-After of kQueueFullRetryAfter, before anything is recorded.
TEST(HttpInboundTest, AFullRunQueueRefusesWith503AndRecordsNothing) {
  Rig rig;
  const auto port = free_port();
  auto backlog = std::make_shared<RunBacklog>("p", 1);
  ConnectorContext context = rig.context();
  context.backlog = backlog;
  auto hook = hook_for_p(port);
  auto handle = hook->start("hook", context);
  ASSERT_TRUE(handle) << handle.error().to_string();

  backlog->add_waiting(1);
  auto refused = send(port, {R"({"chat":"full","text":"hi"})", {}});
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("Retry-After"), kQueueFullRetryAfter);
  EXPECT_EQ(refused->body,
            R"({"error":"queue_full","detail":"too many runs waiting; retry later"})");
  EXPECT_TRUE(rig.stream("full").empty());

  // Removing the waiting run lets a new call through, and it records both its message and its
  // request.
  backlog->add_waiting(-1);
  auto taken = send(port, {R"({"chat":"room","text":"hi"})", {}});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200);
  EXPECT_EQ(rig.stream("room").size(), 2u);
}

}  // namespace
}  // namespace velk::connectors

namespace velk::connectors {
namespace {

// A caller's retry is answered as accepted and records nothing, whether its id is only in the
// store (a request or a completion of an earlier service, never seen by this ledger) or held by
// a call still being recorded.
TEST(HttpInboundTest, AnIdOnRecordInTheStoreOrInFlightAnswers200AndRecordsNothing) {
  Rig rig;
  const auto port = free_port();
  const auto requested = util::Uuid::new_v4();
  const auto completed = util::Uuid::new_v4();
  const auto in_flight = util::Uuid::new_v4();
  {
    auto request =
        events::Event::create("earlier", events::PipelineRequested{.pipeline = "p"}, "hook");
    request.correlation_id = requested;
    ASSERT_TRUE(rig.store->append(request));
    auto done = events::Event::create(
        "earlier", events::PipelineCompleted{.pipeline = "p", .success = true}, "velk-serve");
    done.correlation_id = completed;
    ASSERT_TRUE(rig.store->append(done));
  }
  auto ledger = std::make_shared<RequestLedger>(rig.store);
  ConnectorContext context = ledger_context(rig, ledger);
  auto hook = hook_for_p(port);
  auto handle = hook->start("hook", context);
  ASSERT_TRUE(handle) << handle.error().to_string();
  // Claiming in_flight directly stands for a call still being recorded. The claim returns true
  // because the id is new to this ledger.
  ASSERT_EQ(ledger->claim(in_flight), events::StoreResult<bool>(true));

  struct Case {
    const char* name;
    util::Uuid id;
    std::size_t recorded;  // events on the call's stream after it
  };
  // Only the new id records its two events. Each case posts to its own chat stream, so the counts
  // do not mix.
  const Case cases[] = {
      {"a request in the store", requested, 0},
      {"a completion in the store", completed, 0},
      {"a call still being recorded", in_flight, 0},
      {"a new id", util::Uuid::new_v4(), 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "retry-" + std::to_string(n++);
    auto reply = send(
        port,
        {R"({"chat":")" + chat + R"(","text":"hi","corr":")" + c.id.to_string() + R"("})", {}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(rig.stream(chat).size(), c.recorded);
  }

  // After the release the id is neither claimed nor in the store, so the next call under it
  // records a full pair.
  ledger->release(in_flight);  // its record failed: the caller's retry is taken
  auto retried =
      send(port, {R"({"chat":"after","text":"hi","corr":")" + in_flight.to_string() + R"("})", {}});
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 200);
  EXPECT_EQ(rig.stream("after").size(), 2u);
  handle->cancel();
  EXPECT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + 5s));
}

// A sender's delivery id is often not a UUID: its text gives one identifier, on both events of
// the call, so the caller's retry is known and records nothing.
TEST(HttpInboundTest, ACorrelationTextThatIsNotAUuidKnowsItsRetry) {
  Rig rig;
  const auto port = free_port();
  auto ledger = std::make_shared<RequestLedger>(rig.store);
  auto hook = hook_for_p(port);
  auto handle = hook->start("hook", ledger_context(rig, ledger));
  ASSERT_TRUE(handle) << handle.error().to_string();
  // The upper-case form of a UUID, which the test expects to be read as that same UUID in lower
  // case.
  const std::string upper = "0B9A6A4E-6F7E-4F43-9D0C-3C2F6D1E2A10";
  struct Case {
    std::string corr;  // JSON text of the body's "corr"
    const char* chat;
  };
  // Near-identical texts are included, such as one with a trailing space, an empty string and a
  // JSON object; each must map to its own identifier.
  const Case cases[] = {{R"("order-1234")", "a"},
                        {"42", "b"},
                        {R"("d-101")", "c"},
                        {R"("evt_42")", "d"},
                        {R"("")", "e"},
                        {"{\"n\":1}", "f"},
                        {R"("order-1234 ")", "g"},
                        {"\"" + upper + "\"", "h"}};
  std::set<util::Uuid> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corr);
    const std::string body =
        R"({"chat":")" + std::string(c.chat) + R"(","text":"hi","corr":)" + c.corr + "}";
    // Each body is sent twice, and the second send must be known as a retry and add nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto reply = send(port, {body, {}});
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, 200);
    }
    auto events = rig.stream(c.chat);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(events[0].correlation_id);
    EXPECT_EQ(events[0].correlation_id, events[1].correlation_id);
    seen.insert(*events[0].correlation_id);
  }
  // Each text its own identifier; a UUID in upper case is read as that UUID.
  EXPECT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(rig.stream("h")[0].correlation_id->to_string(), "0b9a6a4e-6f7e-4f43-9d0c-3c2f6d1e2a10");
  // The number 42 and the text "42" are one caller's text.
  auto reply = send(port, {R"({"chat":"b2","text":"hi","corr":"42"})", {}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(rig.stream("b2").empty());
  handle->cancel();
  EXPECT_TRUE(handle->task.wait_until(std::chrono::steady_clock::now() + 5s));
}

}  // namespace
}  // namespace velk::connectors
