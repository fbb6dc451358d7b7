// Reading and writing a realistic mix of event JSON texts with our reader and writer, next to
// nlohmann::json parse and dump of the same texts in the same run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "jsonio/json_convert.hpp"
#include "jsonio/json_reader.hpp"
#include "jsonio/json_writer.hpp"

namespace {

using velk::jsonio::JsonFieldSpec;
using velk::jsonio::JsonKind;
using velk::jsonio::JsonReader;
using velk::jsonio::JsonResult;
using velk::jsonio::JsonTree;
using velk::jsonio::JsonWriter;

// Event texts as the event writer produces them: eight members, "type" before "data".
const std::vector<std::string>& event_texts() {
  static const std::
      vector<std::string>
          texts =
              {
                  R"json({"id":"3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b","stream_id":"run-2b7c9d","sequence":0,"timestamp":"2026-12-15T03:38:27.123Z","kind":{"type":"UserMessageReceived","data":{"content":{"User":"Summarise the open issues in the tracker and propose a plan for the next release."},"connector":"cli"}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":null,"source":"connector:cli"})json",
                  R"json({"id":"5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f","stream_id":"run-2b7c9d","sequence":0,"timestamp":"2026-12-15T03:38:27.456789Z","kind":{"type":"LlmCallStarted","data":{"iteration":1,"message_count":3,"approx_context_chars":18234}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":"3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b","source":"agent:planner"})json",
                  R"json({"id":"7e6d5c4b-3a29-4180-9f7e-6d5c4b3a2918","stream_id":"run-2b7c9d","sequence":0,"timestamp":"2026-12-15T03:38:29.001Z","kind":{"type":"LlmCallCompleted","data":{"response_message":{"Assistant":{"content":null,"tool_calls":[{"id":"call_8f7e6d5c","name":"search_issues","arguments":"{\"query\":\"label:bug state:open\",\"limit\":50}"},{"id":"call_1a2b3c4d","name":"read_file","arguments":"{\"path\":\"docs/roadmap.md\"}"}]}},"has_tool_calls":true,"usage":{"input_tokens":1834,"output_tokens":96},"content_preview":null}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":"5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f","source":"agent:planner"})json",
                  R"json({"id":"9a8b7c6d-5e4f-4321-8fed-cba987654321","stream_id":"run-2b7c9d","sequence":0,"timestamp":"2026-12-15T03:38:29.002Z","kind":{"type":"ToolCallRequested","data":{"tool_name":"search_issues","arguments":"{\"query\":\"label:bug state:open\",\"limit\":50}","call_id":"call_8f7e6d5c"}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":"7e6d5c4b-3a29-4180-9f7e-6d5c4b3a2918","source":"agent:planner"})json",
                  R"json({"id":"0f1e2d3c-4b5a-4697-8877-665544332211","stream_id":"run-2b7c9d","sequence":0,"timestamp":"2026-12-15T03:38:30.250Z","kind":{"type":"ToolCallCompleted","data":{"call_id":"call_8f7e6d5c","result":"#412 Crash when the store file is locked\n#415 Observer flickers on resize\n#418 \"velk run\" ignores --quiet\n#421 Timeout on slow MCP servers\n#430 Typo in the help text of `events`\n","result_preview":"#412 Crash when the store file is locked\n#415 Observer flickers on resize","is_error":false,"duration_ms":1187}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":"9a8b7c6d-5e4f-4321-8fed-cba987654321","source":"tool:search_issues"})json",
                  R"json({"id":"1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f","stream_id":"run-2b7c9d","sequence":0,"timestamp":"2026-12-15T03:38:31Z","kind":{"type":"LlmCallCompleted","data":{"response_message":{"Assistant":{"content":"Here is the plan for 0.6:\n1. Fix the store lock crash (#412) \u2014 highest impact.\n2. Résumé: the observer resize flicker (#415) and --quiet (#418).\n3. Raise the MCP timeout to 30 s (#421).\n\nEstimated effort: 4–5 days. 🚀","tool_calls":[]}},"has_tool_calls":false,"usage":{"input_tokens":2410,"output_tokens":188},"content_preview":"Here is the plan for 0.6:\n1. Fix the store lock crash (#412)"}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":"0f1e2d3c-4b5a-4697-8877-665544332211","source":"agent:planner"})json",
                  R"json({"id":"2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f60","stream_id":"pipeline-7f3e","sequence":0,"timestamp":"2026-12-15T03:38:20.5Z","kind":{"type":"PipelineRequested","data":{"pipeline":"release_planning","inputs":{"task":"Plan the next release","repo":"velk/velk","since":"2026-11-01"}}},"correlation_id":null,"causation_id":null,"source":"webhook:github"})json",
                  R"json({"id":"3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6071","stream_id":"pipeline-7f3e","sequence":0,"timestamp":"2026-12-15T03:38:45.999999999Z","kind":{"type":"PipelineCompleted","data":{"pipeline":"release_planning","success":true,"final_output":"Plan written to docs/plan-0.6.md","error":null}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":null,"source":"runtime"})json",
                  R"json({"id":"4f5a6b7c-8d9e-4f0a-9b1c-2d3e4f506172","stream_id":"run-2b7c9d","sequence":0,"timestamp":"2026-12-15T03:38:40.000001500Z","kind":{"type":"ContextCompacted","data":{"replaces_seq_range":[3,17],"summary":"The user asked for a release plan; the open bugs were listed and the roadmap was read.","bytes_saved":-512}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":null,"source":"context"})json",
                  R"json({"id":"5a6b7c8d-9e0f-4a1b-8c2d-3e4f50617283","stream_id":"run-2b7c9d","sequence":0,"timestamp":"2026-12-15T03:38:41.010Z","kind":{"type":"ApprovalRequested","data":{"approval_id":"appr-0042","stream_id":"run-2b7c9d","description":"write_file docs/plan-0.6.md (2.1 KiB)","explanation":null,"channel":"telegram"}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":"4f5a6b7c-8d9e-4f0a-9b1c-2d3e4f506172","source":"policy"})json",
                  R"json({"id":"6b7c8d9e-0f1a-4b2c-9d3e-4f5061728394","stream_id":"pipeline-7f3e","sequence":0,"timestamp":"2026-12-15T03:38:46Z","kind":{"type":"OutboundDispatched","data":{"sink":"slack_release","sink_type":"webhook","status":200,"triggered_by":"3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6071"}},"correlation_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","causation_id":"3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6071","source":"output:slack_release"})json",
              };
  return texts;
}

// Summed on every call from the eleven texts.
std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& t : event_texts()) n += t.size();
  return n;
}

// A full generic walk: every token is pulled and every string decoded.
JsonResult<std::size_t> walk(JsonReader& r) {
  // The peeked kind picks which typed read consumes the next value.
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case JsonKind::null: {
      if (auto v = r.read_null(); !v) return std::unexpected(v.error());
      return 1;
    }
    case JsonKind::boolean: {
      auto v = r.read_bool();
      if (!v) return std::unexpected(v.error());
      // Adding the value read (true gives 2) makes the result depend on the read, so it is not
      // optimized away.
      return 1 + *v;
    }
    case JsonKind::number: {
      auto v = r.read_number();
      if (!v) return std::unexpected(v.error());
      // Adds the low bit of the number's `u` member for the same reason.
      return 1 + (v->u & 1);
    }
    case JsonKind::string: {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      // Strings count 1 plus their decoded length, so each string must be decoded in full.
      return 1 + v->size();
    }
    case JsonKind::array: {
      if (auto b = r.begin_array(""); !b) return std::unexpected(b.error());
      std::size_t n = 1;
      for (;;) {
        // `next_element` yields false once the array closes, and then the count so far is
        // returned.
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return n;
        auto e = walk(r);
        // A nested failure is passed up unchanged.
        if (!e) return e;
        n += *e;
      }
    }
    case JsonKind::object: {
      if (auto b = r.begin_object(""); !b) return std::unexpected(b.error());
      std::size_t n = 1;
      for (;;) {
        // An empty key means the object has closed. Otherwise the key's length is added before its
        // value is walked.
        auto key = r.next_member();
        if (!key) return std::unexpected(key.error());
        if (!*key) return n;
        n += (*key)->size();
        auto e = walk(r);
        if (!e) return e;
        n += *e;
      }
    }
  }
  // Reached only if `peek` returns a kind outside the six cases above.
  return 0;
}

// The typed path of an event reader: the envelope's members through the field table, the
// kind's "type" read, its "data" skipped (or captured and walked when it comes first).
struct Envelope {
  std::string id, stream_id, timestamp, source, type;
  std::uint64_t sequence = 0;
  std::string correlation_id, causation_id;
};

// Index order matters. `read_envelope`'s switch maps 0 to `id` through 7 to `source`, so
// reordering these entries would send values into the wrong fields. The two correlation entries
// carry `false` as a second member, unlike the rest.
constexpr JsonFieldSpec kEventFields[] = {{"id"},
                                          {"stream_id"},
                                          {"sequence"},
                                          {"timestamp"},
                                          {"kind"},
                                          {"correlation_id", false},
                                          {"causation_id", false},
                                          {"source"}};
// Index 0 is `type` and index 1 is `data`, as the inner callback in `read_envelope` expects.
constexpr JsonFieldSpec kKindFields[] = {{"type"}, {"data"}};

// `assign` copies the decoded text into `out`, so the envelope keeps it after the reader moves on.
JsonResult<void> read_text(JsonReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::unexpected(s.error());
  out.assign(*s);
  return {};
}

JsonResult<Envelope> read_envelope(JsonReader& r) {
  Envelope e;
  // `read_json_object` hands the callback each member's index in `kEventFields`, and the callback
  // must consume that member's value.
  auto seen = velk::jsonio::read_json_object(
      r, "struct Event", kEventFields, [&](std::size_t f, JsonReader& in) -> JsonResult<void> {
        switch (f) {
          case 0:
            return read_text(in, e.id);
          case 1:
            return read_text(in, e.stream_id);
          case 2: {
            // `sequence` must be an unsigned integer, read with `read_u64`.
            auto v = in.read_u64();
            if (!v) return std::unexpected(v.error());
            e.sequence = *v;
            return {};
          }
          case 3:
            return read_text(in, e.timestamp);
          case 4: {
            // The kind object is read through its own field table. `type` is kept, while `data` is
            // skipped with `skip_value` and never decoded.
            auto k = velk::jsonio::read_json_object(
                in, "adjacently tagged enum EventKind", kKindFields,
                [&](std::size_t kf, JsonReader& kin) -> JsonResult<void> {
                  if (kf == 0) return read_text(kin, e.type);
                  return kin.skip_value();
                });
            if (!k) return std::unexpected(k.error());
            return {};
          }
          case 5:
          case 6: {
            // When `skip_null` consumes a null, the field stays empty. Otherwise the value is read
            // as a string: index 5 goes to `correlation_id` and index 6 to `causation_id`.
            auto null = in.skip_null();
            if (!null) return std::unexpected(null.error());
            if (*null) return {};
            return read_text(in, f == 5 ? e.correlation_id : e.causation_id);
          }
          // Only index 7, `source`, reaches here.
          default:
            return read_text(in, e.source);
        }
      });
  if (!seen) return std::unexpected(seen.error());
  // After the object, `finish` is called on the reader and any error it reports fails the read.
  if (auto fin = r.finish(); !fin) return std::unexpected(fin.error());
  return e;
}

void BM_OurReaderGenericWalk(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : event_texts()) {
      // A fresh reader per text, so no state carries between texts.
      JsonReader r(t);
      auto n = walk(r);
      // Either a failed walk or a failed `finish` marks the run as errored.
      if (!n || !r.finish()) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_OurReaderGenericWalk);

void BM_OurReaderTypedEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : event_texts()) {
      JsonReader r(t);
      auto e = read_envelope(r);
      // The reader's error text is passed on as the skip message.
      if (!e) state.SkipWithError(e.error().text().c_str());
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_OurReaderTypedEnvelope);

void BM_OurReaderCaptureThenWalk(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : event_texts()) {
      JsonReader r(t);
      // `capture_value` first takes the whole text into a tree, and a second reader then replays
      // it. The timing covers capture plus a full walk over the tree.
      auto tree = r.capture_value();
      if (!tree) state.SkipWithError("capture failed");
      JsonReader replay(*tree);
      auto n = walk(replay);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_OurReaderCaptureThenWalk);

void BM_OurReaderToGenericValue(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : event_texts()) {
      // Builds a generic value for the whole text, comparable with nlohmann's `parse` below.
      auto v = velk::jsonio::parse_json_value(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_OurReaderToGenericValue);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : event_texts()) {
      auto v = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_NlohmannParse);

// Writing: the texts as flat token lists, replayed into the writer (the shape of a typed
// event writer: a fixed sequence of keys and values).
using Token = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, std::string, char>;
// Keys get their own type so that in `Item` a member name cannot be mistaken for a string value.
struct Key {
  std::string name;
};
using Item = std::variant<Token, Key>;

// Flattens one value recursively into `out`. Scalars become `Token`s, containers become bracket
// characters around their contents, and each object member is a `Key` followed by its value's
// items. Every read result is dereferenced directly, so the text must be well-formed JSON.
void tokenize(JsonReader& r, std::vector<Item>& out) {
  switch (*r.peek()) {
    case JsonKind::null:
      (void)r.read_null();
      out.emplace_back(Token{std::monostate{}});
      break;
    case JsonKind::boolean:
      out.emplace_back(Token{*r.read_bool()});
      break;
    case JsonKind::number: {
      auto n = *r.read_number();
      // Numbers classed `i64` keep their signed value (`-512` for `bytes_saved`); every other
      // class is stored from the `u` member.
      if (n.cls == velk::jsonio::JsonNumber::Class::i64) {
        out.emplace_back(Token{n.i});
      } else {
        out.emplace_back(Token{n.u});
      }
      break;
    }
    case JsonKind::string:
      out.emplace_back(Token{std::string(*r.read_string())});
      break;
    case JsonKind::array:
      (void)r.begin_array("");
      out.emplace_back(Token{'['});
      while (*r.next_element()) tokenize(r, out);
      out.emplace_back(Token{']'});
      break;
    case JsonKind::object:
      (void)r.begin_object("");
      out.emplace_back(Token{'{'});
      // The loop stops when `next_member` returns an empty key.
      for (auto k = *r.next_member(); k; k = *r.next_member()) {
        out.emplace_back(Key{std::string(*k)});
        tokenize(r, out);
      }
      out.emplace_back(Token{'}'});
      break;
  }
}

void BM_OurWriter(benchmark::State& state) {
  // Tokenizing is done before the timed loop, so only the writer is measured.
  std::vector<std::vector<Item>> events;
  for (const auto& t : event_texts()) {
    JsonReader r(t);
    events.emplace_back();
    tokenize(r, events.back());
  }
  std::string out;
  for (auto _ : state) {
    for (const auto& items : events) {
      out.clear();
      // A new writer for each event writes into the cleared `out`, whose capacity is kept from
      // earlier events.
      JsonWriter w(out);
      for (const auto& item : items) {
        if (const auto* k = std::get_if<Key>(&item)) {
          w.key(k->name);
          continue;
        }
        const auto& tok = std::get<Token>(item);
        // These cases follow `Token`'s alternative order: 0 null, 1 bool, 2 unsigned, 3 signed, 4
        // string, and 5 (the default) a bracket character.
        switch (tok.index()) {
          case 0:
            w.null();
            break;
          case 1:
            w.boolean(std::get<bool>(tok));
            break;
          case 2:
            w.u64(std::get<std::uint64_t>(tok));
            break;
          case 3:
            w.i64(std::get<std::int64_t>(tok));
            break;
          case 4:
            w.string(std::get<std::string>(tok));
            break;
          default: {
            char c = std::get<char>(tok);
            // Any character other than `{`, `}` or `[` is written as an array end.
            if (c == '{')
              w.begin_object();
            else if (c == '}')
              w.end_object();
            else if (c == '[')
              w.begin_array();
            else
              w.end_array();
          }
        }
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Bytes are those of the input texts, as in the read benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_OurWriter);

void BM_OurWriterFromGenericValue(benchmark::State& state) {
  std::vector<nlohmann::ordered_json> values;
  // `ordered_json` keeps each text's member order, so the writer emits members in the order they
  // were read.
  for (const auto& t : event_texts()) values.push_back(nlohmann::ordered_json::parse(t));
  for (auto _ : state) {
    for (const auto& v : values) {
      // Converts the generic value to text with our writer, timed against `dump` of the same
      // values below.
      auto s = velk::jsonio::to_json_text(v);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_OurWriterFromGenericValue);

void BM_NlohmannDump(benchmark::State& state) {
  std::vector<nlohmann::ordered_json> values;
  // Same ordered values as `BM_OurWriterFromGenericValue`, so the two writers see identical input.
  for (const auto& t : event_texts()) values.push_back(nlohmann::ordered_json::parse(t));
  for (auto _ : state) {
    for (const auto& v : values) {
      auto s = v.dump();
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace

BENCHMARK_MAIN();
