// What an output pays per event: compiling its templates (the outputs compile anew for every
// event) and rendering them with one event record, and what a polling input pays per reply:
// selecting its items and the fields of each item with JSONPath.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "jsonpath/jsonpath.hpp"
#include "text_template/text_template.hpp"

namespace {

using nlohmann::json;

// The lighter of the two templates: one plain substitution and one tojson filter inside a JSON
// skeleton.
const char* const kBody =
    "{\"chat_id\": \"{{ event.stream_id }}\", \"text\": {{ event.content | tojson }}}\n";
// Covers a conditional, filters that take arguments, and a loop over the event's entries filtered
// by key prefix. Its compile and render costs therefore span more of the template language than
// kBody does.
const char* const kSummary =
    "{% if event.kind == 'response_ready' %}[{{ event.timestamp }}] {{ event.source | upper }}: "
    "{{ event.content | truncate(80) }}{% else %}{{ event.kind }}{% endif %}"
    "{% for k, v in event.items() if k.startswith('c') %} {{ k }}={{ v | default('-') }}"
    "{% endfor %}\n";

// Both templates reach every field through the top-level "event" key. The content holds newlines,
// quotes, an ampersand and angle brackets, so tojson has characters to escape. It is also longer
// than 80 characters, so truncate(80) cuts it.
json record() {
  return json{{"event",
               {{"kind", "response_ready"},
                {"stream_id", "pipeline-release-3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b"},
                {"correlation_id", "a1b2c3d4-e5f6-4789-8abc-def012345678"},
                {"source", "engine"},
                {"timestamp", "2026-12-15T03:38:31.123+00:00"},
                {"conversation_id", "c-7"},
                {"content",
                 "Here is the plan for 0.6:\n1. Fix the store lock crash (#412) — highest "
                 "impact.\n2. The observer resize flicker (#415) and --quiet (#418).\n3. Raise "
                 "the MCP timeout to 30 s (#421). <done> & 'ok'"}}}};
}

// Only compile is timed here. Each iteration's template is dropped at the end of that iteration.
void BM_TemplateCompile(benchmark::State& state, const char* source) {
  for (auto _ : state) {
    auto t = velk::text_template::CompiledTemplate::compile("body", source);
    // Keeps the compiler from discarding a compile whose result is otherwise unused.
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK_CAPTURE(BM_TemplateCompile, body, kBody);
BENCHMARK_CAPTURE(BM_TemplateCompile, summary, kSummary);

void BM_TemplateRender(benchmark::State& state, const char* source) {
  // Compiling and building the context happen outside the loop, so only render is measured.
  auto t = velk::text_template::CompiledTemplate::compile("body", source);
  json context = record();
  for (auto _ : state) {
    auto out = t->render(context);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_TemplateRender, body, kBody);
BENCHMARK_CAPTURE(BM_TemplateRender, summary, kSummary);

// A chat bot's update feed of 100 messages.
json feed() {
  json result = json::array();
  for (int i = 0; i < 100; ++i) {
    // i % 3 spreads messages over chat ids 42 to 44. i % 4 makes every fourth sender "admin",
    // which gives 25 of the 100.
    result.push_back({{"update_id", 1000 + i},
                      {"message",
                       {{"chat", {{"id", 42 + i % 3}, {"type", "private"}}},
                        {"from", {{"username", i % 4 == 0 ? "admin" : "guest"}}},
                        {"text", "message number " + std::to_string(i)}}}});
  }
  // The messages sit under "result", which is where the item query "$.result[*]" starts.
  return json{{"ok", true}, {"result", result}};
}

void BM_JsonPathCompile(benchmark::State& state) {
  for (auto _ : state) {
    auto p = velk::jsonpath::JsonPath::compile(
        "$.result[?@.message.from.username == 'admin' && match(@.message.text, 'message .*')]");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_JsonPathCompile);

// All four queries compile once, before timing starts. first() takes only the first match of each
// field query, relative to a single item rather than to the whole document.
void BM_JsonPathPoll(benchmark::State& state) {
  auto items = velk::jsonpath::JsonPath::compile("$.result[*]");
  auto stream = velk::jsonpath::JsonPath::compile("$.message.chat.id");
  auto content = velk::jsonpath::JsonPath::compile("$.message.text");
  auto filter = velk::jsonpath::JsonPath::compile("$.message.from.username");
  json doc = feed();
  for (auto _ : state) {
    auto nodes = items->select(doc);
    for (const json* item : *nodes) {
      benchmark::DoNotOptimize(stream->first(*item));
      benchmark::DoNotOptimize(content->first(*item));
      benchmark::DoNotOptimize(filter->first(*item));
    }
  }
  // Counting 100 items per iteration makes the reported rate per message rather than per poll.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_JsonPathPoll);

void BM_JsonPathFilter(benchmark::State& state) {
  // Uses the same query as BM_JsonPathCompile, so its compile cost and its evaluation cost can be
  // compared. Only the 25 admin items pass this filter.
  auto p = velk::jsonpath::JsonPath::compile(
      "$.result[?@.message.from.username == 'admin' && match(@.message.text, 'message .*')]");
  json doc = feed();
  for (auto _ : state) {
    auto nodes = p->select(doc);
    benchmark::DoNotOptimize(nodes);
  }
  // Still counts 100 items, because every message is tested even though only 25 are kept.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_JsonPathFilter);

}  // namespace

// Supplies main(), which runs every registered benchmark.
BENCHMARK_MAIN();
