// Fuzzes the YAML layer and every configuration reader over it: any text must give a record or
// an error value, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/record_json.hpp"

namespace {

using namespace velk::config;

template <class T>
void file(std::string_view text) {
  auto r = T::deserialize(text);
  if (r)
    (void)to_json(*r).dump();
  else
    (void)r.error().to_string();
}

template <class T>
void entry(const yaml::Node& v) {
  auto r = T::from_value(v);
  if (r) (void)to_json(*r).dump();
}

void entries(const std::vector<yaml::Node>& list) {
  for (const auto& v : list) {
    entry<CronConfig>(v);
    entry<StdinConfig>(v);
    entry<FileReadConfig>(v);
    entry<HttpPollConfig>(v);
    entry<HttpInboundConfig>(v);
    entry<StdoutConfig>(v);
    entry<FileAppendConfig>(v);
    entry<HttpPostConfig>(v);
    entry<TerminalChannelConfig>(v);
    entry<TelegramChannelConfig>(v);
    (void)to_json(v).dump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = yaml::parse_document(text);
  if (doc) {
    // Every node read as an entry of each kind, as the factories would.
    entries({*doc});
    for (const auto& e : doc->entries) entries({e.value});
  }
  file<AgentConfig>(text);
  file<PipelineConfig>(text);
  file<ToolConfig>(text);
  auto project = ProjectConfig::deserialize(text);
  if (project) {
    (void)to_json(*project).dump();
    entries(project->connectors);
    entries(project->outputs);
    entries(project->approvals);
  } else {
    (void)project.error().to_string();
  }
  return 0;
}
