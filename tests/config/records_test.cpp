// Reading configuration files into records: one table of (YAML text, record, expected dump or
// exact error text). An expected text beginning with '{' is the record's compact JSON dump;
// anything else is the full error text.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/record_json.hpp"

namespace velk::config {
namespace {

template <class T>
std::string read_as(std::string_view text) {
  auto r = T::deserialize(text);
  if (!r) return r.error().to_string();
  return to_json(*r).dump();
}

struct Case {
  const char* what;
  std::function<std::string(std::string_view)> read;
  std::string yaml;
  std::string expected;
};

const auto project = read_as<ProjectConfig>;
const auto agent = read_as<AgentConfig>;
const auto pipeline = read_as<PipelineConfig>;
const auto tool = read_as<ToolConfig>;
const auto policy = read_as<PolicyConfig>;
const auto defaults = read_as<DefaultsConfig>;
const auto rate = read_as<RateLimitConfig>;
const auto llm = read_as<LlmConfig>;
const auto runtime = read_as<RuntimeConfig>;
const auto services = read_as<ServicesConfig>;
const auto mcp = read_as<McpServerConfig>;

const std::string only_name_project =
    R"({"name":"p","schema_version":null,"version":null,"variables":{},"llm":null,)"
    R"("defaults":{"timeout_secs":30,"max_iterations":10},)"
    R"("policy":{"enabled":false,"allow":[],"deny":[],"require_approval":[]},)"
    R"("contracts":{"file_write":{"allowed_dirs":[],"deny_patterns":[]},)"
    R"("rate_limit":{"shell_commands_per_minute":0,"web_requests_per_minute":0}},)"
    R"("runtime":null,"services":null,"mcp_servers":[],"connectors":[],"outputs":[],)"
    R"("approvals":[],"default_approval_channel":null,"store":null})";

const Case cases[] = {
    {"only name: every default", project, "name: p\n", only_name_project},
    {"policy lists without enabled", policy, "allow: [ls]\ndeny: [rm*]\n",
     R"({"enabled":false,"allow":["ls"],"deny":["rm*"],"require_approval":[]})"},
    {"policy enabled yes is no boolean", policy, "enabled: yes\n",
     "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 10"},
    {"policy single pattern is no list", policy, "allow: ls\n",
     "allow: invalid type: string \"ls\", expected a sequence at line 1 column 8"},
    {"rate limit at u32 max", rate, "shell_commands_per_minute: 4294967295\n",
     R"({"shell_commands_per_minute":4294967295,"web_requests_per_minute":0})"},
    {"rate limit beyond u32", project,
     "name: p\ncontracts:\n  rate_limit:\n    shell_commands_per_minute: 4294967296\n",
     "contracts.rate_limit.shell_commands_per_minute: invalid value: integer `4294967296`, "
     "expected u32 at line 4 column 32"},
};

TEST(ConfigRecords, Table) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.yaml), c.expected) << c.what;
}

}  // namespace
}  // namespace velk::config
