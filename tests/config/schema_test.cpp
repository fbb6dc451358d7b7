/*
 * Checks the schema command end to end. schema_command_output renders one config kind, or all of
 * them, and must match the golden files byte for byte. cmd_schema writes the same text to a FILE
 * and writes nothing when it fails. Further tests pin each documented description's length, the
 * shape of the project document's entry lists, and the definitions each kind's document carries.
 * An optional test writes the built schemas out for checks run outside this suite.
 */
#include <gtest/gtest.h>
#include "support/source_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/schema.hpp"

namespace velk::config {
namespace {

// The golden directory is resolved from the source tree, so the tests do not depend on the working
// directory.
const std::filesystem::path kGoldenDir = velk::testing::source_dir() / "tests/fixtures/schemas";

// Reading in binary keeps the bytes exactly as stored, with no newline translation, so the
// comparison really is byte for byte.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each entry is one golden file plus the arguments that produce it: a kind, or no kind with all
// set.
struct Printed {
  std::string file;
  std::optional<std::string> kind;
  bool all;
};
const Printed kPrinted[] = {
    {"project.json", "project", false},   {"agent.json", "agent", false},
    {"pipeline.json", "pipeline", false}, {"tool.json", "tool", false},
    {"all.json", std::nullopt, true},
};

TEST(SchemaTest, OutputMatchesGoldenFilesByteForByte) {
  for (const Printed& p : kPrinted) {
    auto out = schema_command_output(p.kind, p.all);
    ASSERT_TRUE(out.has_value()) << p.file << ": " << out.error();
    EXPECT_EQ(*out, read_file(kGoldenDir / p.file)) << p.file;
    // Every printed document ends with the closing brace followed by exactly one newline.
    EXPECT_TRUE(out->ends_with("}\n") && !out->ends_with("\n\n")) << p.file;
  }
  // KIND beside --all is ignored.
  EXPECT_EQ(schema_command_output("agent", true), schema_command_output(std::nullopt, true));
}

// The schemas as built, for the Python checks (meta-schema, sample project): written only when
// VELK_SCHEMA_OUT names a directory.
TEST(SchemaTest, WritesBuiltSchemasWhenAsked) {
  const char* dir = std::getenv("VELK_SCHEMA_OUT");
  if (dir == nullptr) GTEST_SKIP() << "VELK_SCHEMA_OUT not set";
  for (const Printed& p : kPrinted) {
    auto out = schema_command_output(p.kind, p.all);
    ASSERT_TRUE(out.has_value());
    // Files are written in binary, so the bytes match what the golden comparison checks.
    std::ofstream(std::filesystem::path(dir) / p.file, std::ios::binary) << *out;
  }
}

TEST(SchemaTest, CommandErrors) {
  // A missing kind without --all has its own message. Kind matching is case-sensitive, so "Agent"
  // is refused, and an empty string counts as an unknown kind, not as an absent one.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "specify a config kind (project, agent, pipeline, tool), or use --all"},
      {"Agent", "unknown config kind 'Agent'; expected one of: project, agent, pipeline, tool"},
      {"policy", "unknown config kind 'policy'; expected one of: project, agent, pipeline, tool"},
      {"", "unknown config kind ''; expected one of: project, agent, pipeline, tool"},
  };
  for (const auto& [kind, message] : cases) {
    auto out = schema_command_output(kind, false);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), message);
    // A temporary file gives cmd_schema a real FILE. A position of 0 afterwards shows that nothing
    // was printed before the error.
    std::FILE* sink = std::tmpfile();
    auto ran = cmd_schema(kind, false, sink);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), message);
    EXPECT_EQ(std::ftell(sink), 0);  // nothing printed on failure
    std::fclose(sink);
  }
}

TEST(SchemaTest, CommandWritesTheDocument) {
  std::FILE* sink = std::tmpfile();
  ASSERT_TRUE(cmd_schema("tool", false, sink).has_value());
  // After writing, the file position equals the number of bytes written; it sizes the buffer
  // before rewinding to read the text back.
  std::string written(static_cast<std::size_t>(std::ftell(sink)), '\0');
  std::rewind(sink);
  ASSERT_EQ(std::fread(written.data(), 1, written.size(), sink), written.size());
  std::fclose(sink);
  EXPECT_EQ(written, *schema_command_output("tool", false));
}

// The descriptions' lengths in UTF-8 bytes, as the documentation of each key gives them: a typo
// anywhere in a text changes its length.
TEST(SchemaTest, DescriptionLengths) {
  // Each case is a JSON pointer into one kind's document and the expected byte length of the
  // string found there.
  struct Case {
    const char* kind;
    const char* pointer;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"project", "/description", 48},
      {"project", "/properties/schema_version/description", 343},
      {"project", "/properties/mcp_servers/description", 159},
      {"project", "/properties/default_approval_channel/description", 322},
      {"project", "/definitions/LlmConfig/description", 27},
      {"project", "/definitions/DefaultsConfig/description", 53},
      {"project", "/definitions/ContractsConfig/description", 32},
      {"project", "/definitions/FileWriteContract/description", 48},
      {"project", "/definitions/FileWriteContract/properties/allowed_dirs/description", 114},
      {"project", "/definitions/FileWriteContract/properties/deny_patterns/description", 72},
      {"project", "/definitions/RateLimitConfig/description", 43},
      {"project", "/definitions/RateLimitConfig/properties/shell_commands_per_minute/description",
       49},
      {"project", "/definitions/RateLimitConfig/properties/web_requests_per_minute/description",
       47},
      {"project", "/definitions/RuntimeConfig/description", 58},
      {"project", "/definitions/RuntimeConfig/properties/shell/description", 34},
      {"project", "/definitions/RuntimeConfig/properties/context/description", 35},
      {"project", "/definitions/ShellConfig/description", 149},
      {"project", "/definitions/ShellConfig/properties/idle_timeout_seconds/description", 57},
      {"project", "/definitions/ShellConfig/properties/max_sessions/description", 102},
      {"project", "/definitions/ShellConfig/properties/shell_path/description", 86},
      {"project", "/definitions/ShellConfig/properties/interactive/description", 180},
      {"project", "/definitions/ContextWindowConfig/properties/observation_window/description",
       120},
      {"project", "/definitions/ContextWindowConfig/properties/soft_cap_chars/description", 132},
      {"project", "/definitions/ContextWindowConfig/properties/hard_cap_chars/description", 119},
      {"project", "/definitions/ContextWindowConfig/properties/min_tail_turns/description", 62},
      {"project", "/definitions/ServicesConfig/description", 81},
      {"project", "/definitions/LangfuseConfig/description", 45},
      {"project", "/definitions/LangfuseConfig/properties/base_url/description", 22},
      {"project", "/definitions/LangfuseConfig/properties/public_key/description", 58},
      {"project", "/definitions/LangfuseConfig/properties/secret_key/description", 58},
      {"project", "/definitions/LangfuseConfig/properties/batch_size/description", 49},
      {"project", "/definitions/LangfuseConfig/properties/flush_interval_secs/description", 28},
      {"project", "/definitions/McpServerConfig/description", 47},
      {"project", "/definitions/McpServerConfig/properties/name/description", 120},
      {"project", "/definitions/McpServerConfig/properties/command/description", 61},
      {"project", "/definitions/McpServerConfig/properties/env/description", 124},
      {"project", "/definitions/McpServerConfig/properties/allow/description", 150},
      {"project", "/definitions/McpServerConfig/properties/deny/description", 65},
      {"project", "/definitions/McpServerConfig/properties/requires_approval/description", 160},
      {"project", "/definitions/McpServerConfig/properties/init_timeout_secs/description", 56},
      {"project", "/definitions/McpServerConfig/properties/call_timeout_secs/description", 77},
      {"project", "/definitions/McpServerConfig/properties/restart/description", 162},
      {"project", "/definitions/McpRestartConfig/description", 179},
      {"project", "/definitions/McpRestartConfig/properties/max_restarts/description", 119},
      {"project", "/definitions/McpRestartConfig/properties/backoff_secs/description", 165},
      {"pipeline", "/properties/approval_channel/description", 192},
  };
  // The document is rebuilt for each case. Checking contains first makes a wrong pointer show up
  // as a missing key, rather than as an exception from at().
  for (const Case& c : cases) {
    auto doc = schema_for_kind(c.kind);
    ASSERT_TRUE(doc.has_value());
    nlohmann::json::json_pointer pointer(c.pointer);
    ASSERT_TRUE(doc->contains(pointer)) << c.kind << c.pointer;
    // std::string::size counts bytes, so a non-ASCII character adds more than one to the expected
    // length.
    EXPECT_EQ(doc->at(pointer).get<std::string>().size(), c.bytes) << c.kind << c.pointer;
  }
}

// The counts pin the project document at 16 top-level properties and 22 definitions, with only
// name required.
TEST(SchemaTest, Shape) {
  auto project = *schema_for_kind("project");
  EXPECT_EQ(project["properties"].size(), 16u);
  EXPECT_EQ(project["required"], nlohmann::json::parse(R"(["name"])"));
  EXPECT_EQ(project["definitions"].size(), 22u);
  // The entry lists: each a list of entries whose `type` chooses one of the kinds.
  const std::pair<const char*, std::vector<std::string>> lists[] = {
      {"connectors", {"cron", "stdin", "file_read", "http_poll", "http_inbound"}},
      {"outputs", {"stdout", "file_append", "http_post"}},
      {"approvals", {"terminal", "telegram"}},
  };
  // Each entry list must be an array with an empty-array default. Its items are a reference whose
  // last path segment names the entry definition.
  for (const auto& [key, types] : lists) {
    SCOPED_TRACE(key);
    const auto& list = project["properties"][key];
    EXPECT_EQ(list["type"], "array");
    EXPECT_EQ(list["default"], nlohmann::json::array());
    const std::string ref = list["items"]["$ref"];
    // Taking the text after the last '/' turns "#/definitions/Name" into the definition key.
    const auto& entry = project["definitions"][ref.substr(ref.rfind('/') + 1)];
    std::vector<std::string> words;
    // Every oneOf branch must require type and fix it with an enum. The first enum value of each
    // branch is collected in order and must match the expected kinds in that order.
    for (const auto& kind : entry["oneOf"]) {
      EXPECT_NE(std::find(kind["required"].begin(), kind["required"].end(), "type"),
                kind["required"].end());
      words.push_back(kind["properties"]["type"]["enum"][0]);
    }
    EXPECT_EQ(words, types);
  }
  const std::pair<const char*, const char*> definitions[] = {
      {"tool", R"(["HttpMethod","ImplementationConfig"])"},
      {"pipeline", R"(["PipelineInput","PipelineOutput","PipelineStep"])"},
      {"agent", R"(["PolicyConfig"])"},
  };
  for (const auto& [kind, names] : definitions) {
    nlohmann::json doc = *schema_for_kind(kind);
    nlohmann::json keys = nlohmann::json::array();
    // nlohmann::json's default object type keeps keys sorted, so the expected definition lists are
    // alphabetical.
    for (const auto& [name, _] : doc["definitions"].items()) keys.push_back(name);
    EXPECT_EQ(keys, nlohmann::json::parse(names)) << kind;
  }
  // The policy definition is the same in the project and agent documents.
  EXPECT_EQ(project["definitions"]["PolicyConfig"],
            schema_for_kind("agent")->at("/definitions/PolicyConfig"_json_pointer));
}

}  // namespace
}  // namespace velk::config
