// Event texts read and written with the event codec, next to nlohmann::json parse and dump of
// the same texts. The mix: the 30 golden events (one per kind) plus model-call and tool-call
// events with kilobyte-sized texts, as a run's stream holds them.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event.hpp"

namespace {

using velk::events::Event;

// Reads the golden file one line per text, then adds ten tool-call and ten model-call events
// serialized by the event writer. If the file cannot be opened, `getline` fails at once and only
// the 20 built texts remain.
std::vector<std::string> load_mix() {
  std::vector<std::string> texts;
  std::ifstream in(std::string(VELK_SOURCE_DIR) + "/tests/fixtures/events/golden_events.jsonl");
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  std::string paragraph;
  // 24 copies of a line with quotes that need escaping and non-ASCII bytes, so both escaping and
  // multi-byte text are exercised at kilobyte size.
  for (int i = 0; i < 24; ++i)
    paragraph += "The quick brown fox jumps over the lazy dog, \"quoted\" \xc3\xa9t\xc3\xa9.\n";
  for (int i = 0; i < 10; ++i) {
    using namespace velk::events;
    // The preview is the first 200 characters of the same paragraph, so each event carries the
    // text twice.
    Event tool = Event::create("pipeline-triage-x:step:s",
                               ToolCallCompleted{.call_id = "call_" + std::to_string(i),
                                                 .result = paragraph,
                                                 .result_preview = paragraph.substr(0, 200),
                                                 .is_error = false,
                                                 .duration_ms = 120},
                               "engine")
                     .with_correlation(velk::util::Uuid::new_v4());
    Event llm =
        Event::create(
            "pipeline-triage-x:step:s",
            LlmCallCompleted{.response_message = velk::chat::Message::assistant(
                                 paragraph, {{"call_1", "shell", R"({"command":"ls -la /work"})"}}),
                             .has_tool_calls = true,
                             .usage = velk::chat::TokenUsage{2048, 512},
                             .content_preview = paragraph.substr(0, 200)},
            "engine")
            .with_correlation(velk::util::Uuid::new_v4());
    // `to_json` gives the codec's own output, so these texts have the member order the writer
    // produces.
    texts.push_back(tool.to_json());
    texts.push_back(llm.to_json());
  }
  return texts;
}

// Built once on the first call and then shared by every benchmark in this file.
const std::vector<std::string>& mix() {
  static const std::vector<std::string> texts = load_mix();
  return texts;
}

// Recomputed on each call by summing the sizes of every text in the mix.
std::int64_t mix_bytes() {
  std::int64_t n = 0;
  for (const auto& t : mix()) n += static_cast<std::int64_t>(t.size());
  return n;
}

void BM_EventRead(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : mix()) {
      auto event = Event::deserialize(text);
      // A text that fails to decode marks the run as errored with the codec's message; the loop
      // still goes on.
      if (!event) state.SkipWithError(event.error().c_str());
      benchmark::DoNotOptimize(event);
    }
  }
  // Bytes are the whole mix per iteration, so throughput can be set directly beside
  // `BM_NlohmannParse` over the same texts.
  state.SetBytesProcessed(state.iterations() * mix_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix().size()));
}
BENCHMARK(BM_EventRead);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : mix()) {
      auto value = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * mix_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix().size()));
}
BENCHMARK(BM_NlohmannParse);

// The buffered path: every payload's "data" before its "type".
void BM_EventReadDataFirst(benchmark::State& state) {
  // `ordered_json` keeps member order, so only each event's `kind` object is rebuilt, with `data`
  // inserted before `type`. All other members stay where they were. This rewriting is done before
  // the timed loop.
  std::vector<std::string> texts;
  for (const std::string& text : mix()) {
    nlohmann::ordered_json e = nlohmann::ordered_json::parse(text);
    nlohmann::ordered_json kind = nlohmann::ordered_json::object();
    kind["data"] = e["kind"]["data"];
    kind["type"] = e["kind"]["type"];
    e["kind"] = kind;
    texts.push_back(e.dump());
  }
  // Bytes are counted from the rewritten texts, since `dump` need not match the originals' length.
  std::int64_t bytes = 0;
  for (const auto& t : texts) bytes += static_cast<std::int64_t>(t.size());
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto event = Event::deserialize(text);
      if (!event) state.SkipWithError(event.error().c_str());
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_EventReadDataFirst);

void BM_EventWrite(benchmark::State& state) {
  std::vector<Event> events;
  // Each text is decoded once outside the timed loop, so the loop measures only `serialize`.
  for (const std::string& text : mix()) events.push_back(Event::deserialize(text).value());
  std::string out;
  for (auto _ : state) {
    for (const Event& e : events) {
      // Clearing rather than recreating keeps `out`'s capacity, so after the first growth, buffer
      // allocation stays out of the timing.
      out.clear();
      e.serialize(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // The reported bytes are those of the input texts, not of what `serialize` writes.
  state.SetBytesProcessed(state.iterations() * mix_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_EventWrite);

void BM_NlohmannDump(benchmark::State& state) {
  std::vector<nlohmann::json> values;
  // Parsing is done once before timing. Inside the loop each `dump` returns a new string.
  for (const std::string& text : mix()) values.push_back(nlohmann::json::parse(text));
  for (auto _ : state) {
    for (const nlohmann::json& v : values) {
      std::string out = v.dump();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * mix_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace

BENCHMARK_MAIN();
