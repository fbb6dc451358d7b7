// Reading configuration files into records: one table of (YAML text, record, expected). An
// expected text beginning with '{' is matched against the record's JSON dump (every member it
// names must be equal; members it leaves out are not checked); anything else is the exact
// error text, key path and position included.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/record_json.hpp"
#include "record_cases.hpp"

namespace velk::config {
namespace {

using test::Json;

// Reads `text` as record T and returns the one string check_cases compares: the compact JSON dump
// of the record on success, or the error's to_string text on failure. A dump starts with '{' and
// the table's error texts never do, so the first character of a row's expected text picks which of
// the two comparisons that row gets.
template <class T>
std::string read_record_as(std::string_view text) {
  // deserialize takes the raw text, so YAML syntax errors (such as the unclosed flow sequence row)
  // and field errors (such as a missing `name`) both come back through this one error path.
  auto r = T::deserialize(text);
  if (!r) return r.error().to_string();
  // dump() with no indent gives one line. check_cases parses it again, so spacing and member order
  // do not matter, only which members are present and equal.
  return to_json(*r).dump();
}

using test::Case;

// Each name is a function pointer to one instantiation, convertible to the Case field's
// std::function, so a table row picks its record type with one word. Rows mostly use the smallest
// record that shows the rule. They use `project` where the key path through the nesting is itself
// tested, as in the rate-limit row whose error names
// contracts.rate_limit.shell_commands_per_minute.
const auto project = read_record_as<ProjectConfig>;
const auto agent = read_record_as<AgentConfig>;
const auto pipeline = read_record_as<PipelineConfig>;
const auto tool = read_record_as<ToolConfig>;
const auto policy = read_record_as<PolicyConfig>;
const auto defaults = read_record_as<DefaultsConfig>;
const auto rate = read_record_as<RateLimitConfig>;
const auto llm = read_record_as<LlmConfig>;
const auto runtime = read_record_as<RuntimeConfig>;
const auto services = read_record_as<ServicesConfig>;
const auto mcp = read_record_as<McpServerConfig>;

// The whole dump of a project given only `name: p`. Optional sections are null, lists and maps are
// empty, and records with defaults are filled in: timeout_secs 30, max_iterations 10, policy
// disabled, both rate limits 0. holds compares each member this text names, recursively, so one
// row pins down every value spelled out here. A member the record gains later is not checked by
// it, but a changed default fails it.
const std::string only_name_project =
    R"({"name":"p","schema_version":null,"version":null,"variables":{},"llm":null,)"
    R"("defaults":{"timeout_secs":30,"max_iterations":10},)"
    R"("policy":{"enabled":false,"allow":[],"deny":[],"require_approval":[]},)"
    R"("contracts":{"file_write":{"allowed_dirs":[],"deny_patterns":[]},)"
    R"("rate_limit":{"shell_commands_per_minute":0,"web_requests_per_minute":0}},)"
    R"("runtime":null,"services":null,"mcp_servers":[],"connectors":[],"outputs":[],)"
    R"("approvals":[],"default_approval_channel":null,"store":null})";

const std::string tool_head = "name: t\ndescription: d\nparameters: {}\n";

const Case record_cases[] = {
    // Documents.
    {"empty file", project, "", "EOF while parsing a value"},
    {"only comments", project, "# nothing\n", "EOF while parsing a value"},
    {"only the document marker", project, "---\n", "missing field `name` at line 2 column 1"},
    {"two documents", project, "name: a\n---\nname: b\n",
     "deserializing from YAML containing more than one document is not supported"},
    {"a sequence at the top", project, "- name: a\n",
     "invalid type: sequence, expected struct ProjectConfig"},
    {"a scalar at the top", project, "hello\n",
     "invalid type: string \"hello\", expected struct ProjectConfig"},
    {"a quoted empty text at the top", agent, "''\n",
     "invalid type: string \"\", expected struct AgentConfig"},
    {"a syntax error keeps the reader's wording", project, "name: [a\n",
     "name[1]: did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence "
     "at line 1 column 7 (expected `,` and the next item, or `]` to close the list)"},
    {"an unknown alias", project, "name: *nope\n", "name: unknown anchor at line 1 column 7"},
    {"an alias is followed", project, "base: &b {timeout_secs: 5}\nname: a\ndefaults: *b\n",
     R"({"defaults":{"timeout_secs":5,"max_iterations":10}})"},
    {"an error through an alias names the alias's place", project,
     "d: &d {max_iterations: x}\nname: a\ndefaults: *d\n",
     "defaults.max_iterations: invalid type: string \"x\", expected a whole number (0 or more) at "
     "line 1 column 24"},
    {"the merge key is an undeclared key", project,
     "base: &b {timeout_secs: 5}\nname: a\ndefaults:\n  <<: *b\n",
     R"({"defaults":{"timeout_secs":30}})"},

    // Project file.
    {"only name: every default", project, "name: p\n", only_name_project},
    {"scalars of any kind are text", project, "name: 42\nversion: 1.0\nschema_version: 1\n",
     R"({"name":"42","schema_version":"1","version":"1.0"})"},
    {"name with nothing after the colon", project, "name:\n", R"({"name":""})"},
    {"name given twice", project, "name: a\nname: a\n", "duplicate field `name`"},
    {"llm empty is unset", project, "name: a\nllm:\n", R"({"llm":null})"},
    {"llm ~ is unset", project, "name: a\nllm: ~\n", R"({"llm":null})"},
    {"llm NULL is unset", project, "name: a\nllm: NULL\n", R"({"llm":null})"},
    {"llm empty mapping", project, "name: a\nllm: {}\n",
     "llm: missing field `provider` at line 2 column 6"},
    {"defaults empty gives defaults", project, "name: a\ndefaults:\n",
     R"({"defaults":{"timeout_secs":30,"max_iterations":10}})"},
    {"defaults ~ is no record", project, "name: a\ndefaults: ~\n",
     "defaults: invalid type: unit value, expected struct DefaultsConfig at line 2 column 11"},
    {"defaults as a scalar", project, "name: a\ndefaults: 5\n",
     "defaults: invalid type: integer `5`, expected struct DefaultsConfig at line 2 column 11"},
    {"connectors empty", project, "name: a\nconnectors:\n", R"({"connectors":[]})"},
    {"connectors ~", project, "name: a\nconnectors: ~\n",
     "connectors: invalid type: unit value, expected a sequence at line 2 column 13"},
    {"approvals as a mapping", project, "name: a\napprovals: {type: terminal}\n",
     "approvals: invalid type: map, expected a sequence at line 2 column 12"},
    {"store ~ is unset", project, "name: a\nstore: ~\n", R"({"store":null})"},
    {"store quoted ~ is text", project, "name: a\nstore: '~'\n", R"({"store":"~"})"},
    {"undeclared key with mixed sequence", project, "name: a\nextra: [1, {x: y}, [z], ~]\n",
     R"({"name":"a"})"},
    {"a map keeps the last of a repeated key", project, "name: a\nvariables:\n  a: x\n  a: y\n",
     R"({"variables":{"a":"y"}})"},
    {"variables as a sequence", project, "name: a\nvariables: [a]\n",
     "variables: invalid type: sequence, expected a map at line 2 column 12"},
    {"a sequence inside variables", project, "name: a\nvariables:\n  a: [b]\n",
     "variables.a: invalid type: sequence, expected a string at line 3 column 6"},
    {"an entry repeating a key", project, "name: a\nconnectors:\n  - type: cron\n    type: stdin\n",
     "connectors[0]: duplicate entry with key `type` at line 3 column 5"},
    {"a repeated key deep inside an entry", project,
     "name: a\noutputs:\n  - type: stdout\n    x: {a: 1, a: 2}\n",
     "outputs[0].x: duplicate entry with key `a` at line 4 column 8"},
    {"entries stay generic values", project,
     "name: a\nconnectors:\n  - {type: cron, every_secs: 5, on: yes, t: !whole ~}\n",
     R"({"connectors":[{"type":"cron","every_secs":5,"on":"yes","t":{"!whole":null}}]})"},

    // Model, defaults, policy and contracts.
    {"llm: provider before model", llm, "base_url: x\n", "missing field `provider`"},
    {"llm: model missing", llm, "provider: x\n", "missing field `model`"},
    {"llm: model as a number keeps its text", llm, "provider: x\nmodel: 42\n",
     R"({"provider":"x","base_url":null,"model":"42","api_key":null})"},
    {"defaults: 0x2A", defaults, "timeout_secs: 0x2A\n", R"({"timeout_secs":42})"},
    {"defaults: sign and prefixes", defaults, "timeout_secs: +7\nmax_iterations: 0o17\n",
     R"({"timeout_secs":7,"max_iterations":15})"},
    {"defaults: quoted 42", defaults, "timeout_secs: '42'\n",
     "timeout_secs: invalid type: string \"42\", expected a whole number (0 or more) at line 1 "
     "column 15"},
    {"defaults: yes", defaults, "timeout_secs: yes\n",
     "timeout_secs: invalid type: string \"yes\", expected a whole number (0 or more) at line 1 "
     "column 15"},
    {"defaults: 1.0", defaults, "max_iterations: 1.0\n",
     "max_iterations: invalid type: floating point `1.0`, expected a whole number (0 or more) at "
     "line 1 column 17"},
    {"defaults: -1", defaults, "timeout_secs: -1\n",
     "timeout_secs: invalid type: integer `-1`, expected a whole number (0 or more) at line 1 "
     "column 15"},
    {"defaults: leading zero is text", defaults, "timeout_secs: 012\n",
     "timeout_secs: invalid type: string \"012\", expected a whole number (0 or more) at line 1 "
     "column 15"},
    {"defaults: u64 bounds", defaults, "timeout_secs: 18446744073709551615\n",
     R"({"timeout_secs":18446744073709551615})"},
    {"defaults: beyond u64", defaults, "timeout_secs: 18446744073709551616\n",
     "timeout_secs: invalid value: integer `18446744073709551616`, expected a whole number (0 or "
     "more) at line 1 "
     "column 15"},
    {"defaults: 4294967296 fits usize", defaults, "max_iterations: 4294967296\n",
     R"({"max_iterations":4294967296})"},
    {"defaults: empty integer", defaults, "timeout_secs:\n",
     "timeout_secs: invalid type: unit value, expected a whole number (0 or more) at line 1 column "
     "14"},
    {"defaults: only max_iterations", defaults, "max_iterations: 0\n",
     R"({"timeout_secs":30,"max_iterations":0})"},
    {"rate limit: u32 max", rate, "shell_commands_per_minute: 4294967295\n",
     R"({"shell_commands_per_minute":4294967295,"web_requests_per_minute":0})"},
    {"rate limit: 4294967296 with its key path", project,
     "name: p\ncontracts:\n  rate_limit:\n    shell_commands_per_minute: 4294967296\n",
     "contracts.rate_limit.shell_commands_per_minute: invalid value: integer `4294967296`, "
     "expected a whole number from 0 to 4294967295 at line 4 column 32"},
    {"rate limit: 0x2A", rate, "web_requests_per_minute: 0x2A\n",
     R"({"web_requests_per_minute":42})"},
    {"rate limit: yes", rate, "web_requests_per_minute: yes\n",
     "web_requests_per_minute: invalid type: string \"yes\", expected a whole number from 0 to "
     "4294967295 at line 1 column 26"},
    {"rate limit: 1.0", rate, "web_requests_per_minute: 1.0\n",
     "web_requests_per_minute: invalid type: floating point `1.0`, expected a whole number from 0 "
     "to 4294967295 at line 1 column "
     "26"},
    {"policy: -1 as boolean", policy, "enabled: -1\n",
     "enabled: invalid type: integer `-1`, expected a boolean at line 1 column 10"},
    {"policy: 4294967296 as boolean", policy, "enabled: 4294967296\n",
     "enabled: invalid type: integer `4294967296`, expected a boolean at line 1 column 10"},
    {"rate limit: -1", rate, "web_requests_per_minute: -1\n",
     "web_requests_per_minute: invalid type: integer `-1`, expected a whole number from 0 to "
     "4294967295 at line 1 column 26"},
    {"contracts: only file_write", project,
     "name: p\ncontracts:\n  file_write:\n    allowed_dirs: [./output]\n",
     R"({"contracts":{"file_write":{"allowed_dirs":["./output"],"deny_patterns":[]},)"
     R"("rate_limit":{"shell_commands_per_minute":0,"web_requests_per_minute":0}}})"},
    {"contracts: duplicate sub-record key", project,
     "name: p\ncontracts:\n  file_write: {}\n  file_write: {}\n",
     "contracts: duplicate field `file_write` at line 3 column 3"},
    {"policy: lists without enabled", policy, "allow: [ls]\ndeny: ['rm *']\n",
     R"({"enabled":false,"allow":["ls"],"deny":["rm *"],"require_approval":[]})"},
    {"policy: True and TRUE", policy, "enabled: TRUE\n", R"({"enabled":true})"},
    {"policy: yes is no boolean", policy, "enabled: yes\n",
     "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 10"},
    {"policy: quoted true", policy, "enabled: 'true'\n",
     "enabled: invalid type: string \"true\", expected a boolean at line 1 column 10"},
    {"policy: 0x2A as boolean", policy, "enabled: 0x2A\n",
     "enabled: invalid type: integer `42`, expected a boolean at line 1 column 10"},
    {"policy: 1.0 as boolean", policy, "enabled: 1.0\n",
     "enabled: invalid type: floating point `1.0`, expected a boolean at line 1 column 10"},
    {"policy: a single pattern", policy, "allow: ls\n",
     "allow: invalid type: string \"ls\", expected a sequence at line 1 column 8"},
    {"policy: list ~", policy, "deny: ~\n",
     "deny: invalid type: unit value, expected a sequence at line 1 column 7"},
    {"policy: list empty", policy, "require_approval:\n", R"({"require_approval":[]})"},

    // Runtime and services.
    {"runtime: empty section gives every default", project, "name: p\nruntime:\n",
     R"({"runtime":null})"},
    {"runtime: shell empty gives defaults", runtime, "shell:\n",
     R"({"shell":{"idle_timeout_seconds":600,"max_sessions":32,"shell_path":"/bin/bash",)"
     R"("interactive":false},"context":{"observation_window":10,"soft_cap_chars":400000,)"
     R"("hard_cap_chars":600000,"min_tail_turns":4}})"},
    {"runtime: only max_sessions", runtime, "shell: {max_sessions: 4}\n",
     R"({"shell":{"idle_timeout_seconds":600,"max_sessions":4}})"},
    {"runtime: shell ~", runtime, "shell: ~\n",
     "shell: invalid type: unit value, expected struct ShellConfig at line 1 column 8"},
    {"runtime: interactive yes", runtime, "shell: {interactive: yes}\n",
     "shell.interactive: invalid type: string \"yes\", expected a boolean at line 1 column 22"},
    {"services: langfuse empty", services, "langfuse:\n", R"({"langfuse":null})"},
    {"services: langfuse defaults", services, "langfuse: {public_key: x, secret_key: y}\n",
     R"({"langfuse":{"base_url":"https://cloud.langfuse.com","public_key":"x",)"
     R"("secret_key":"y","batch_size":10,"flush_interval_secs":5}})"},
    {"services: only base_url", services, "langfuse: {base_url: x}\n",
     "langfuse: missing field `public_key` at line 1 column 11"},
    {"services: only public_key", services, "langfuse:\n  public_key: x\n",
     "langfuse: missing field `secret_key` at line 2 column 3"},

    // MCP servers.
    {"mcp: name and command only", mcp, "name: s\ncommand: [a, b]\n",
     R"({"name":"s","command":["a","b"],"env":{},"allow":null,"deny":null,)"
     R"("requires_approval":null,"init_timeout_secs":null,"call_timeout_secs":null,"restart":null})"},
    {"mcp: name reported first", mcp, "env: {}\n", "missing field `name`"},
    {"mcp: command as one text", mcp, "name: s\ncommand: npx server\n",
     "command: invalid type: string \"npx server\", expected a sequence at line 2 column 10"},
    {"mcp: env values as text", mcp, "name: s\ncommand: [a]\nenv: {N: 5, B: true}\n",
     R"({"env":{"B":"true","N":"5"}})"},
    {"mcp: empty restart is none", mcp, "name: s\ncommand: [a]\nrestart:\n", R"({"restart":null})"},
    {"mcp: restart block", mcp,
     "name: s\ncommand: [a]\nrestart: {max_restarts: 5, backoff_secs: [1, 5, 30]}\nallow: []\n",
     R"({"allow":[],"restart":{"max_restarts":5,"backoff_secs":[1,5,30]}})"},
    {"mcp: max_restarts beyond u32", mcp,
     "name: s\ncommand: [a]\nrestart: {max_restarts: 4294967296}\n",
     "restart.max_restarts: invalid value: integer `4294967296`, expected a whole number from 0 to "
     "4294967295 at line 3 column 25"},
    {"mcp: requires_approval yes", mcp, "name: s\ncommand: [a]\nrequires_approval: yes\n",
     "requires_approval: invalid type: string \"yes\", expected a boolean at line 3 column 20"},
    {"mcp: index in the key path", project,
     "name: p\nmcp_servers:\n  - name: s\n    command: [a]\n  - name: t\n    command: [b, [c]]\n",
     "mcp_servers[1].command[1]: invalid type: sequence, expected a string at line 6 column 18"},
    {"mcp: mapping as the list", project, "name: p\nmcp_servers: {name: s}\n",
     "mcp_servers: invalid type: map, expected a sequence at line 2 column 14"},

    // Agent file.
    {"agent: only name", agent, "name: a\n",
     R"({"name":"a","description":null,"model":null,"system_prompt":null,"tools":[],)"
     R"("max_iterations":null,"timeout_secs":null,"policy":null})"},
    {"agent: description without name", agent, "description: d\n", "missing field `name`"},
    {"agent: ~ as name is text, as optional unset", agent, "name: ~\nsystem_prompt: ~\n",
     R"({"name":"~","system_prompt":null})"},
    {"agent: quoted empty prompt is set", agent, "name: a\nsystem_prompt: ''\n",
     R"({"system_prompt":""})"},
    {"agent: quoted null is the text null", agent, "name: a\nmodel: 'null'\n",
     R"({"model":"null"})"},
    {"agent: block scalar", agent, "name: a\nsystem_prompt: |\n  hi\n  there\n",
     R"({"system_prompt":"hi\nthere\n"})"},
    {"agent: tools empty", agent, "name: a\ntools:\n", R"({"tools":[]})"},
    {"agent: tools as one text", agent, "name: a\ntools: read_file\n",
     "tools: invalid type: string \"read_file\", expected a sequence at line 2 column 8"},
    {"agent: max_iterations 0", agent, "name: a\nmax_iterations: 0\n", R"({"max_iterations":0})"},
    {"agent: max_iterations -1", agent, "name: a\nmax_iterations: -1\n",
     "max_iterations: invalid type: integer `-1`, expected a whole number (0 or more) at line 2 "
     "column 17"},
    {"agent: timeout_secs quoted", agent, "name: a\ntimeout_secs: \"30\"\n",
     "timeout_secs: invalid type: string \"30\", expected a whole number (0 or more) at line 2 "
     "column 15"},
    {"agent: policy ~ is unset", agent, "name: a\npolicy: ~\n", R"({"policy":null})"},
    {"agent: policy block", agent, "name: a\npolicy: {enabled: true, deny: ['rm *']}\n",
     R"({"policy":{"enabled":true,"allow":[],"deny":["rm *"],"require_approval":[]}})"},
    {"agent: policy as text", agent, "name: a\npolicy: strict\n",
     "policy: invalid type: string \"strict\", expected struct PolicyConfig at line 2 column 9"},
    {"agent: equal names twice", agent, "name: a\nname: a\n", "duplicate field `name`"},
    {"agent: a list of agents", agent, "- name: a\n",
     "invalid type: sequence, expected struct AgentConfig"},

    // Pipeline file.
    {"pipeline: only the marker", pipeline, "---\n", "missing field `name` at line 2 column 1"},
    {"pipeline: only name", pipeline, "name: p\n", "missing field `steps`"},
    {"pipeline: steps empty", pipeline, "name: p\nsteps:\n",
     R"({"name":"p","description":null,"inputs":[],"steps":[],"output":null,)"
     R"("approval_channel":null})"},
    {"pipeline: steps as a mapping", pipeline, "name: p\nsteps: {}\n",
     "steps: invalid type: map, expected a sequence at line 2 column 8"},
    {"pipeline: a bare dash", pipeline, "name: p\nsteps:\n  -\n",
     "steps[0]: missing field `id` at line 3 column 4"},
    {"pipeline: step without agent", pipeline, "name: p\nsteps:\n  - id: a\n    task: t\n",
     "steps[0]: missing field `agent` at line 3 column 5"},
    {"pipeline: depends_on as one id", pipeline,
     "name: p\nsteps:\n  - id: a\n    agent: b\n    task: t\n    depends_on: x\n",
     "steps[0].depends_on: invalid type: string \"x\", expected a sequence at line 6 column 17"},
    {"pipeline: the same key twice in a step", pipeline, "name: p\nsteps:\n  - id: a\n    id: b\n",
     "steps[0]: duplicate field `id` at line 3 column 5"},
    {"pipeline: steps keep file order", pipeline,
     "name: p\nsteps:\n  - {id: b, agent: x, task: t, depends_on: [a]}\n"
     "  - {id: a, agent: x, task: '${inputs.topic}'}\n",
     R"({"steps":[{"id":"b","agent":"x","task":"t","depends_on":["a"]},)"
     R"({"id":"a","agent":"x","task":"${inputs.topic}","depends_on":[]}]})"},
    {"pipeline: input with only name", pipeline, "name: p\nsteps: []\ninputs:\n  - name: topic\n",
     R"({"inputs":[{"name":"topic","type":"string","required":false}]})"},
    {"pipeline: required yes", pipeline,
     "name: p\nsteps: []\ninputs:\n  - name: topic\n    required: yes\n",
     "inputs[0].required: invalid type: string \"yes\", expected a boolean at line 5 column 15"},
    {"pipeline: output ~", pipeline, "name: p\nsteps: []\noutput: ~\n", R"({"output":null})"},
    {"pipeline: output empty mapping", pipeline, "name: p\nsteps: []\noutput: {}\n",
     "output: missing field `step` at line 3 column 9"},
    {"pipeline: input (singular) is skipped", pipeline, "name: p\nsteps: []\ninput: [x]\n",
     R"({"inputs":[]})"},

    // Tool file.
    {"tool: only the marker", tool, "---\n", "missing field `name` at line 2 column 1"},
    {"tool: parameters missing", tool,
     "name: t\ndescription: d\nimplementation: {kind: shell, command_template: ls}\n",
     "missing field `parameters`"},
    {"tool: shell, kind last, parameters sorted", tool,
     "name: t\ndescription: d\nparameters: {type: object, b: 1, a: [x, 2.5, ~, true]}\n"
     "implementation:\n  command_template: ls\n  kind: shell\n",
     R"({"parameters":{"a":["x",2.5,null,true],"b":1,"type":"object"},"requires_approval":null,)"
     R"("implementation":{"kind":"shell","command_template":"ls","timeout_secs":null}})"},
    {"tool: empty parameters is JSON null", tool,
     "name: t\ndescription: d\nparameters:\nimplementation: {kind: shell, command_template: ls}\n",
     R"({"parameters":null})"},
    {"tool: requires_approval null and false", tool,
     tool_head + "requires_approval: false\nimplementation: {kind: shell, command_template: ls}\n",
     R"({"requires_approval":false})"},
    {"tool: http with every field", tool,
     tool_head +
         "implementation: {kind: http, method: POST, url: 'http://x', headers: {A: b, A: c},"
         " body_template: '{}', extra: 1}\n",
     R"({"implementation":{"kind":"http","method":"POST","url":"http://x","headers":{"A":"c"},)"
     R"("body_template":"{}"}})"},
    {"tool: no kind", tool, tool_head + "implementation:\n  command_template: ls\n",
     "implementation: missing field `kind` at line 5 column 3"},
    {"tool: kind in capitals", tool, tool_head + "implementation:\n  kind: HTTP\n",
     "implementation: unknown variant `HTTP`, expected `http` or `shell` at line 5 column 3"},
    {"tool: implementation as one text", tool, tool_head + "implementation: shell\n",
     "implementation: invalid type: string \"shell\", expected internally tagged enum "
     "ImplementationConfig at line 4 column 17"},
    {"tool: positional shell", tool, tool_head + "implementation: [shell, 'echo hi']\n",
     R"({"implementation":{"kind":"shell","command_template":"echo hi","timeout_secs":null}})"},
    {"tool: positional http too short", tool, tool_head + "implementation: [http]\n",
     "implementation: invalid length 0, expected struct variant ImplementationConfig::Http with "
     "4 elements at line 4 column 17"},
    {"tool: lower-case method", tool,
     tool_head + "implementation: {kind: http, method: get, url: u}\n",
     "implementation: unknown variant `get`, expected one of `GET`, `POST`, `PUT`, `PATCH`, "
     "`DELETE` at line 4 column 17"},
    {"tool: http without method", tool, tool_head + "implementation: {kind: http, url: u}\n",
     "implementation: missing field `method` at line 4 column 17"},
    {"tool: url as a number fails inside the union", tool,
     tool_head + "implementation: {kind: http, method: GET, url: 42}\n",
     "implementation: invalid type: integer `42`, expected a string at line 4 column 17"},
    {"tool: timeout quoted", tool,
     tool_head + "implementation: {kind: shell, command_template: ls, timeout_secs: '30'}\n",
     "implementation: invalid type: string \"30\", expected a whole number (0 or more) at line 4 "
     "column 17"},
    {"tool: timeout -1", tool,
     tool_head + "implementation: {kind: shell, command_template: ls, timeout_secs: -1}\n",
     "implementation: invalid value: integer `-1`, expected a whole number (0 or more) at line 4 "
     "column 17"},
    {"tool: timeout 30", tool,
     tool_head + "implementation: {kind: shell, command_template: ls, timeout_secs: 30}\n",
     R"({"implementation":{"kind":"shell","command_template":"ls","timeout_secs":30}})"},
    {"tool: kind twice", tool, tool_head + "implementation: {kind: http, kind: shell}\n",
     "implementation: duplicate field `kind` at line 4 column 17"},
    {"tool: headers ~ is no map", tool,
     tool_head + "implementation: {kind: http, method: GET, url: u, headers: ~}\n",
     "implementation: invalid type: unit value, expected a map at line 4 column 17"},
    {"tool: a tag inside the union", tool,
     tool_head + "implementation: {kind: shell, command_template: !x ls}\n",
     "implementation: untagged and internally tagged enums do not support enum input at line 4 "
     "column 17"},
};

// check_cases runs every row and keeps going past a failed EXPECT, so one run reports all
// mismatching rows. A row expecting a dump whose reader returned an error instead hits
// ASSERT_FALSE, which returns from check_cases and leaves the rows after it unchecked until that
// row passes.
TEST(ConfigRecords, Table) {
  // The array converts to std::span<const Case> with its length taken from the array's type, so
  // adding a row needs no count kept anywhere.
  test::check_cases(record_cases);
}

// Nesting is limited to 128 levels counted from the top; aliases cannot blow up.
TEST(ConfigRecords, Limits) {
  // nested(levels) gives "name: a\nx: " followed by levels - 1 opening brackets and as many
  // closing ones. The top mapping plus the brackets then make `levels` nested collections:
  // nested(3) is "name: a\nx: [[]]\n", three levels. It is only called with 128 and 129.
  auto nested = [](int levels) {
    std::string text = "name: a\nx: ";
    text += std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n";
    return text;
  };
  // 128 levels, with the top mapping counted as the first, is the deepest text accepted.
  EXPECT_TRUE(ProjectConfig::deserialize(nested(128)).has_value());
  // One level more is refused, and the refusal carries a position.
  auto deep = ProjectConfig::deserialize(nested(129));
  // ASSERT ends the test here if the text was accepted, since the lines below read error().
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().mark->line, 1u);

  // An alias chain: l0 is a list of ten scalars, and each l<i> lists ten aliases of l<i-1>. So l1
  // stands for 100 scalars, l2 for 1000 and l11 for 10^12. Nesting stays 13 deep (the mapping plus
  // twelve lists), far under the recursion limit, so the refusal has to come from the limit on
  // repeated expansion, not from depth.
  std::string laughs = "name: a\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // i runs from 1 to 11, giving l1 through l11, each on its own line after l0.
  for (int i = 1; i < 12; ++i) {
    laughs += fmt::format("l{}: &l{} [", i, i);
    // j ? ", " : "" puts the separator only between items, so each line reads like "l1: &l1 [*l0,
    // *l0, ..., *l0]" with ten aliases of the level below.
    for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  // The l keys are undeclared, and the table's undeclared-key row shows such keys are otherwise
  // skipped. The failure therefore comes from expanding their values, not from ProjectConfig's
  // fields.
  auto bomb = ProjectConfig::deserialize(laughs);
  ASSERT_FALSE(bomb.has_value());
  // Only the message is checked here; unlike the depth case, no position is asserted.
  EXPECT_EQ(bomb.error().message, "repetition limit exceeded");

  // The sequence anchored as `a` holds an alias of `a` itself, so following it nests without end.
  // The reader stops it with the same recursion-limit message as deep brackets, not with a
  // repetition error.
  auto self = ProjectConfig::deserialize("name: a\nx: &a [*a]\n");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace velk::config
