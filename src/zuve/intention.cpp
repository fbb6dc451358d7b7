/*
 * Gives each intention variant its display name and tag, writes an intention as one JSON object,
 * and refuses, before any judging, a shell command or file path that holds a NUL byte. Name and
 * tag both come from one table indexed by the variant's position. Serialization writes the outer
 * "type" and "data" keys once, then lets the overload for the held variant fill "data".
 */
#include "zuve/intention.hpp"

#include <array>

#include "jsonio/json_writer.hpp"

namespace velk::zuve {

namespace {

constexpr std::string_view kCommandHoldsNul =
    "the command holds a NUL byte, which the shell would drop: not run";
constexpr std::string_view kPathHoldsNul =
    "the path holds a NUL byte, which would cut it short: not used";

struct VariantNames {
  std::string_view type_name;
  std::string_view tag;
};

// Indexed by the variant's position.
constexpr std::array<VariantNames, std::variant_size_v<Intention>> kVariantNames = {{
    {"ExecuteShellCommand", "execute_shell_command"},
    {"WriteFile", "write_file"},
    {"ReadFile", "read_file"},
    {"WebSearch", "web_search"},
    {"WebScrape", "web_scrape"},
    {"WriteMemory", "write_memory"},
    {"SpawnSubAgent", "spawn_sub_agent"},
    {"CallCustomTool", "call_custom_tool"},
}};

void text_member(jsonio::JsonWriter& w, std::string_view name, std::string_view value) {
  w.key(name);
  w.string(value);
}

// The timeout key is written even when absent, as null, so every shell intention's data has the
// same two members.
void write_data(jsonio::JsonWriter& w, const ExecuteShellCommand& i) {
  text_member(w, "command", i.command);
  w.key("timeout_secs");
  if (i.timeout_secs) {
    w.u64(*i.timeout_secs);
  } else {
    w.null();
  }
}
void write_data(jsonio::JsonWriter& w, const WriteFile& i) {
  text_member(w, "path", i.path);
  text_member(w, "content", i.content);
}
void write_data(jsonio::JsonWriter& w, const ReadFile& i) {
  text_member(w, "path", i.path);
}
void write_data(jsonio::JsonWriter& w, const WebSearch& i) {
  text_member(w, "query", i.query);
}
void write_data(jsonio::JsonWriter& w, const WebScrape& i) {
  text_member(w, "url", i.url);
}
void write_data(jsonio::JsonWriter& w, const WriteMemory& i) {
  text_member(w, "key", i.key);
  text_member(w, "content", i.content);
}
void write_data(jsonio::JsonWriter& w, const SpawnSubAgent& i) {
  text_member(w, "name", i.name);
  text_member(w, "task", i.task);
}
void write_data(jsonio::JsonWriter& w, const CallCustomTool& i) {
  text_member(w, "tool_name", i.tool_name);
  text_member(w, "arguments", i.arguments);
}

}  // namespace

std::string_view intention_tag(const Intention& intention) {
  // The table rows follow the variant's declaration order, so a variant added, removed or moved
  // needs its row at the same position or every later lookup returns another variant's tag.
  return kVariantNames[intention.index()].tag;
}

std::string_view intention_type_name(const Intention& intention) {
  return kVariantNames[intention.index()].type_name;
}

std::string serialize_intention(const Intention& intention) {
  std::string out;
  jsonio::JsonWriter w(out);
  w.begin_object();
  w.key("type");
  w.string(intention_type_name(intention));
  w.key("data");
  w.begin_object();
  // Overload resolution on the held alternative picks the matching write_data; each overload
  // writes only the inner members, inside the object opened just above.
  std::visit([&](const auto& variant) { write_data(w, variant); }, intention);
  w.end_object();
  w.end_object();
  return out;
}

std::optional<std::string> refusal_before_judging(const Intention& intention) {
  const auto holds_nul = [](std::string_view text) {
    // A string_view keeps its whole length, so a NUL anywhere is found, not only one at the end.
    return text.find('\0') != std::string_view::npos;
  };
  if (const auto* shell = std::get_if<ExecuteShellCommand>(&intention);
      shell != nullptr && holds_nul(shell->command))
    return std::string(kCommandHoldsNul);
  // At most one of the two get_if calls succeeds, so `path` points at that variant's field; any
  // other variant leaves it null and passes.
  const std::string* path = nullptr;
  if (const auto* write = std::get_if<WriteFile>(&intention)) path = &write->path;
  if (const auto* read = std::get_if<ReadFile>(&intention)) path = &read->path;
  if (path != nullptr && holds_nul(*path)) return std::string(kPathHoldsNul);
  return std::nullopt;
}

}  // namespace velk::zuve
