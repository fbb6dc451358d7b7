// docs/project.md names every key the project files accept. The keys come from the code: the
// JSON form of each record (written from the same field tables that read it), the printed JSON
// Schemas, the built-in tools' definitions and the attributes Python tool discovery reads. A new
// key fails here until the document names it.

#include <gtest/gtest.h>
#include "support/source_dir.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "config/approval_config.hpp"
#include "config/connector_config.hpp"
#include "config/output_config.hpp"
#include "config/project_config.hpp"
#include "config/record_json.hpp"
#include "config/schema.hpp"
#include "tools/tool_catalog.hpp"

namespace velk::project_doc_test {

using namespace velk::config;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every word of the document's `code` spans: `inputs[].name` names `inputs` and `name`.
std::set<std::string> named_in(const std::string& doc) {
  std::set<std::string> words;
  static const std::regex span("`([^`\n]+)`");
  static const std::regex word("[A-Za-z_][A-Za-z0-9_]*");
  for (auto s = std::sregex_iterator(doc.begin(), doc.end(), span); s != std::sregex_iterator();
       ++s) {
    const std::string inner = (*s)[1];
    for (auto w = std::sregex_iterator(inner.begin(), inner.end(), word);
         w != std::sregex_iterator(); ++w)
      words.insert(w->str());
  }
  return words;
}

// Every object member name anywhere in `value`, with where it was met.
template <class Json>
void collect_members(const Json& value, const std::string& where,
                     std::map<std::string, std::string>& keys) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys.emplace(it.key(), where);
      collect_members(it.value(), where + "." + it.key(), keys);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_members(item, where, keys);
  }
}

// The records with every optional part present, so that their JSON form holds every key.
std::vector<std::pair<std::string, nlohmann::ordered_json>> record_forms() {
  ProjectConfig project;
  project.llm = LlmConfig{};
  project.runtime = RuntimeConfig{};
  project.services = ServicesConfig{.langfuse = LangfuseConfig{}};
  McpServerConfig server;
  server.allow = std::vector<std::string>{};
  server.deny = std::vector<std::string>{};
  server.restart =
      McpRestartConfig{.max_restarts = 1, .backoff_secs = std::vector<std::uint64_t>{}};
  project.mcp_servers.push_back(server);

  AgentConfig agent;
  agent.policy = PolicyConfig{};

  PipelineConfig pipeline;
  pipeline.inputs.push_back(PipelineInput{});
  pipeline.steps.push_back(PipelineStep{});
  pipeline.output = PipelineOutput{};

  ToolConfig http_tool;
  http_tool.implementation.value = HttpImplementation{};
  ToolConfig shell_tool;
  shell_tool.implementation.value = ShellImplementation{};

  HttpPollConfig poll;
  poll.cursor = CursorConfig{};
  HttpInboundConfig bearer;
  bearer.auth.kind = AuthConfig::Bearer{};
  HttpInboundConfig hmac;
  hmac.auth.kind = AuthConfig::Hmac{};

  return {
      {"project.yml", to_json(project)},
      {"agents/*.yml", to_json(agent)},
      {"pipelines/*.yml", to_json(pipeline)},
      {"tools/*.yml (http)", to_json(http_tool)},
      {"tools/*.yml (shell)", to_json(shell_tool)},
      {"connectors: cron", to_json(CronConfig{})},
      {"connectors: stdin", to_json(StdinConfig{})},
      {"connectors: file_read", to_json(FileReadConfig{})},
      {"connectors: http_poll", to_json(poll)},
      {"connectors: http_poll filter", to_json(FilterRule{FilterRule::OneOf{}})},
      {"connectors: http_poll filter", to_json(FilterRule{FilterRule::Equals{}})},
      {"connectors: http_inbound", to_json(HttpInboundConfig{})},
      {"connectors: http_inbound (bearer)", to_json(bearer)},
      {"connectors: http_inbound (hmac)", to_json(hmac)},
      {"outputs: stdout", to_json(StdoutConfig{})},
      {"outputs: file_append", to_json(FileAppendConfig{})},
      {"outputs: http_post", to_json(HttpPostConfig{})},
      {"approvals: terminal", to_json(TerminalChannelConfig{})},
      {"approvals: telegram", to_json(TelegramChannelConfig{})},
  };
}

// The schemas' property names and the literals their `type` and `kind` properties take (the
// kinds of connectors, outputs, channels, webhook auth and tool implementations).
void collect_schema_names(const nlohmann::json& node, const std::string& where,
                          std::map<std::string, std::string>& keys) {
  if (node.is_object()) {
    if (auto p = node.find("properties"); p != node.end() && p->is_object()) {
      for (auto it = p->begin(); it != p->end(); ++it) {
        keys.emplace(it.key(), where);
        if (it.key() == "type" || it.key() == "kind")
          if (auto e = it->find("enum"); e != it->end())
            for (const auto& literal : *e) keys.emplace(literal.get<std::string>(), where);
      }
    }
    for (auto it = node.begin(); it != node.end(); ++it)
      collect_schema_names(it.value(), where + "/" + it.key(), keys);
  } else if (node.is_array()) {
    for (const auto& item : node) collect_schema_names(item, where, keys);
  }
}

TEST(ProjectDocTest, NamesEveryKeyTheFilesAccept) {
  const std::string doc = read_text(velk::testing::source_dir() / "docs/project.md");
  ASSERT_FALSE(doc.empty()) << "docs/project.md is missing";
  const std::set<std::string> named = named_in(doc);

  std::map<std::string, std::string> keys;  // key -> where it is accepted
  for (const auto& [file, form] : record_forms()) collect_members(form, file, keys);

  auto schemas = schema_command_output(std::nullopt, true);
  ASSERT_TRUE(schemas.has_value()) << schemas.error();
  collect_schema_names(nlohmann::json::parse(*schemas), "velk schema", keys);

  const tools::ToolCatalog builtins = tools::builtin_tool_definitions();
  for (std::string_view name : tools::builtin_tool_names) {
    keys.emplace(std::string(name), "built-in tools");
    const auto* tool = builtins.builtin_tool(name);
    ASSERT_NE(tool, nullptr) << name;
    collect_members(tool->definition.parameters->at("properties"), "built-in " + std::string(name),
                    keys);
  }

  // The attributes a Python tool may carry, as discovery asks for them.
  const std::string discovery =
      read_text(velk::testing::source_dir() / "src/python/tool_discovery.cpp");
  static const std::regex attribute("\"(_velk_tool[a-z_]*)\"");
  std::size_t attributes = 0;
  for (auto a = std::sregex_iterator(discovery.begin(), discovery.end(), attribute);
       a != std::sregex_iterator(); ++a, ++attributes)
    keys.emplace((*a)[1], "Python tool attributes");
  EXPECT_GE(attributes, 1u) << "no attribute found in src/python/tool_discovery.cpp";

  // JSON Schema's own words inside property values are not keys of velk's.
  for (const char* generic : {"$schema", "definitions", "description", "default"})
    keys.erase(generic);

  std::vector<std::string> missing;
  for (const auto& [key, where] : keys)
    if (!named.contains(key)) missing.push_back(key + " (" + where + ")");
  EXPECT_TRUE(missing.empty()) << "keys not named in docs/project.md:\n  "
                               << fmt::format("{}", fmt::join(missing, "\n  "));
}

// The check above would pass on a document that names nothing in code spans.
TEST(ProjectDocTest, ReadsKeysOnlyFromCodeSpans) {
  const auto words =
      named_in("the max_sessions key; `runtime.shell.max_sessions`, `inputs[].name`");
  EXPECT_TRUE(words.contains("max_sessions"));
  EXPECT_TRUE(words.contains("inputs"));
  EXPECT_TRUE(words.contains("name"));
  EXPECT_FALSE(words.contains("key"));
}

}  // namespace velk::project_doc_test
