// Reading connector, output and approval entries from their generic YAML values: one table of
// (entry as it stands in project.yml, record, expected). An expected text beginning with '{' is
// matched against the record's JSON dump (members it leaves out are not checked); anything else
// is the exact, bare error message.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/record_json.hpp"
#include "record_cases.hpp"

namespace velk::config {
namespace {

using test::Json;

// Entries reach their readers through the project file, as the plugin registry gets them.
yaml::Node entry_of(std::string_view entry_yaml) {
  std::string text = "name: p\nconnectors:\n  - ";
  for (char c : entry_yaml) {
    text += c;
    if (c == '\n') text += "    ";
  }
  text += "\n";
  auto project = ProjectConfig::deserialize(text);
  EXPECT_TRUE(project.has_value()) << (project ? "" : project.error().to_string());
  if (!project || project->connectors.empty()) return yaml::Node{};
  return project->connectors.front();
}

template <class T>
std::string read_as(std::string_view text) {
  auto r = T::from_value(entry_of(text));
  if (!r) return r.error();
  return to_json(*r).dump();
}

using test::Case;

const auto cron = read_as<CronConfig>;
const auto stdout_ = read_as<StdoutConfig>;
const auto file_append = read_as<FileAppendConfig>;
const auto http_post = read_as<HttpPostConfig>;
const auto stdin_ = read_as<StdinConfig>;
const auto file_read = read_as<FileReadConfig>;
const auto http_poll = read_as<HttpPollConfig>;
const auto http_inbound = read_as<HttpInboundConfig>;
const auto terminal = read_as<TerminalChannelConfig>;
const auto telegram = read_as<TelegramChannelConfig>;

const std::string extract = "extract: {items: '$.data[*]', stream_id: '$.id', content: '$.text'}";
const std::string inbound_extract = "extract: {stream_id: '$.s', content: '$.c'}";

const Case cases[] = {
    // cron.
    {"cron: type, name and content", cron, "type: cron\nname: c\ncontent: hi",
     R"({"name":"c","every_secs":null,"at":null,"stream_id":null,"content":"hi",)"
     R"("pipeline":null,"pipeline_input":"message"})"},
    {"cron: no content", cron, "type: cron\nevery_secs: 5", "missing field `content`"},
    {"cron: a wrong value before the end comes first", cron, "type: cron\nevery_secs: x",
     "invalid type: string \"x\", expected a whole number (0 or more)"},
    {"cron: every_secs -5", cron, "type: cron\ncontent: c\nevery_secs: -5",
     "invalid value: integer `-5`, expected a whole number (0 or more)"},
    {"cron: every_secs 1.5", cron, "type: cron\ncontent: c\nevery_secs: 1.5",
     "invalid type: floating point `1.5`, expected a whole number (0 or more)"},
    {"cron: every_secs ~ is unset", cron, "type: cron\ncontent: c\nevery_secs: ~",
     R"({"every_secs":null})"},
    {"cron: a tag is looked through", cron, "type: cron\ncontent: !text hello",
     R"({"content":"hello"})"},
    {"cron: at as a number", cron, "type: cron\ncontent: c\nat: 1200",
     "invalid type: integer `1200`, expected a string"},
    {"cron: a number key", cron, "type: cron\ncontent: c\n1: x",
     "invalid type: integer `1`, expected field identifier"},
    {"cron: pipeline_input null", cron,
     "type: cron\ncontent: c\npipeline_input:", "invalid type: unit value, expected a string"},
    {"cron: name as a number", cron, "type: cron\ncontent: c\nname: 42",
     "invalid type: integer `42`, expected a string"},
    {"cron: two keys differing by a tag", cron, "type: cron\ncontent: c\n!x content: d",
     "duplicate field `content`"},

    // stdout and file_append.
    {"stdout: template only", stdout_, "type: stdout\ntemplate: t",
     R"({"name":null,"on":[],"template":"t","newline":true})"},
    {"stdout: on null", stdout_, "type: stdout\ntemplate: t\non: ~", R"({"on":[]})"},
    {"stdout: on as text", stdout_, "type: stdout\ntemplate: t\non: x",
     "invalid type: string \"x\", expected a sequence"},
    {"stdout: on holding a number", stdout_, "type: stdout\ntemplate: t\non: [1]",
     "invalid type: integer `1`, expected a string"},
    {"stdout: newline null", stdout_, "type: stdout\ntemplate: t\nnewline: ~",
     "invalid type: unit value, expected a boolean"},
    {"stdout: newline quoted", stdout_, "type: stdout\ntemplate: t\nnewline: 'true'",
     "invalid type: string \"true\", expected a boolean"},
    {"stdout: misspelt key", stdout_, "type: stdout\ntemplat: t",
     "missing field `template` (`templat` at line 4 column 5 looks like a misspelling of it)"},
    {"stdout: keys are case-sensitive", stdout_, "type: stdout\nTemplate: t",
     "missing field `template` (`Template` at line 4 column 5 looks like a misspelling of it)"},
    {"stdout: escapes in the found text", stdout_,
     "type: stdout\ntemplate: t\nnewline: \"a\\\"b\\\\\\n\\tc\"",
     "invalid type: string \"a\\\"b\\\\\\n\\tc\", expected a boolean"},
    {"file_append: every field", file_append,
     "type: file_append\npath: out.log\ntemplate: '{{ kind }}'\nnewline: false\non: [a, b]",
     R"({"name":null,"path":"out.log","on":["a","b"],"template":"{{ kind }}","newline":false})"},
    {"file_append: path first", file_append, "type: file_append", "missing field `path`"},

    // http_post and retry.
    {"http_post: url only", http_post, "type: http_post\nurl: u",
     R"({"name":null,"url":"u","method":"POST","on":[],"headers":{},"body_template":null,)"
     R"("retry":{"attempts":3,"backoff_secs":[1,5,30]}})"},
    {"http_post: no url", http_post, "type: http_post", "missing field `url`"},
    {"http_post: retry null", http_post, "type: http_post\nurl: u\nretry: ~",
     R"({"retry":{"attempts":3,"backoff_secs":[1,5,30]}})"},
    {"http_post: retry empty mapping", http_post, "type: http_post\nurl: u\nretry: {}",
     R"({"retry":{"attempts":3,"backoff_secs":[1,5,30]}})"},
    {"http_post: only attempts", http_post, "type: http_post\nurl: u\nretry: {attempts: 0}",
     R"({"retry":{"attempts":0,"backoff_secs":[1,5,30]}})"},
    {"http_post: empty backoff", http_post, "type: http_post\nurl: u\nretry: {backoff_secs: []}",
     R"({"retry":{"attempts":3,"backoff_secs":[]}})"},
    {"http_post: null backoff", http_post, "type: http_post\nurl: u\nretry: {backoff_secs: ~}",
     R"({"retry":{"attempts":3,"backoff_secs":[]}})"},
    {"http_post: negative backoff", http_post,
     "type: http_post\nurl: u\nretry: {backoff_secs: [1, -1]}",
     "invalid value: integer `-1`, expected a whole number (0 or more)"},
    {"http_post: backoff as text", http_post, "type: http_post\nurl: u\nretry: {backoff_secs: '1'}",
     "invalid type: string \"1\", expected a sequence"},
    {"http_post: attempts 4294967296", http_post,
     "type: http_post\nurl: u\nretry: {attempts: 4294967296}",
     "invalid value: integer `4294967296`, expected a whole number from 0 to 4294967295"},
    {"http_post: attempts -1", http_post, "type: http_post\nurl: u\nretry: {attempts: -1}",
     "invalid value: integer `-1`, expected a whole number from 0 to 4294967295"},
    {"http_post: attempts 2.0", http_post, "type: http_post\nurl: u\nretry: {attempts: 2.0}",
     "invalid type: floating point `2.0`, expected a whole number from 0 to 4294967295"},
    {"http_post: attempts yes", http_post, "type: http_post\nurl: u\nretry: {attempts: yes}",
     "invalid type: string \"yes\", expected a whole number from 0 to 4294967295"},
    {"http_post: attempts 0x2A", http_post, "type: http_post\nurl: u\nretry: {attempts: 0x2A}",
     R"({"retry":{"attempts":42}})"},
    {"http_post: attempts quoted", http_post, "type: http_post\nurl: u\nretry: {attempts: '42'}",
     "invalid type: string \"42\", expected a whole number from 0 to 4294967295"},
    {"http_post: retry as text", http_post, "type: http_post\nurl: u\nretry: fast",
     "invalid type: string \"fast\", expected struct RetryConfig"},
    {"http_post: headers null", http_post, "type: http_post\nurl: u\nheaders: ~",
     R"({"headers":{}})"},
    {"http_post: header value as number", http_post, "type: http_post\nurl: u\nheaders: {A: 1}",
     "invalid type: integer `1`, expected a string"},
    {"http_post: headers as a list", http_post, "type: http_post\nurl: u\nheaders: [a]",
     "invalid type: sequence, expected a map"},
    {"http_post: everything, attempts outside retry skipped", http_post,
     "type: http_post\nname: hook\nurl: 'http://x/a'\nmethod: put\non: [workflow_completed]\n"
     "headers: {Authorization: 'Bearer t', a: b}\nbody_template: '{{ e }}'\n"
     "retry: {attempts: 5, backoff_secs: [2]}\nattempts: 9",
     R"({"name":"hook","url":"http://x/a","method":"put","on":["workflow_completed"],)"
     R"("headers":{"Authorization":"Bearer t","a":"b"},"body_template":"{{ e }}",)"
     R"("retry":{"attempts":5,"backoff_secs":[2]}})"},

    // stdin and file_read.
    {"stdin: only type", stdin_, "type: stdin",
     R"({"name":null,"stream_id":null,"pipeline":null,"pipeline_input":"message"})"},
    {"stdin: undeclared keys", stdin_, "type: stdin\non: x\nretry: 3", R"({"name":null})"},
    {"stdin: empty quoted pipeline_input", stdin_, "type: stdin\npipeline_input: ''",
     R"({"pipeline_input":""})"},
    {"stdin: name ~ is unset", stdin_, "type: stdin\nname: ~", R"({"name":null})"},
    {"stdin: name quoted 42", stdin_, "type: stdin\nname: '42'", R"({"name":"42"})"},
    {"file_read: no path", file_read, "type: file_read", "missing field `path`"},
    {"file_read: mode defaults to lines", file_read, "type: file_read\npath: a.txt",
     R"({"path":"a.txt","mode":"lines"})"},
    {"file_read: mode Lines", file_read, "type: file_read\npath: a\nmode: Lines",
     "unknown variant `Lines`, expected `lines` or `whole`"},
    {"file_read: mode ~", file_read, "type: file_read\npath: a\nmode: ~",
     "invalid type: unit value, expected a Value::Tagged enum"},
    {"file_read: mode as the tag !whole", file_read, "type: file_read\npath: a\nmode: !whole",
     R"({"mode":"whole"})"},
    {"file_read: max_bytes defaults to 16 MiB", file_read, "type: file_read\npath: a",
     R"({"max_bytes":16777216})"},
    {"file_read: max_bytes", file_read, "type: file_read\npath: a\nmax_bytes: 1000",
     R"({"max_bytes":1000})"},
    {"http_poll: max_bytes", http_poll, "type: http_poll\nurl: u\nmax_bytes: 10\n" + extract,
     R"({"max_bytes":10})"},

    // http_poll: extract, cursor, filter.
    {"http_poll: url and extract only", http_poll, "type: http_poll\nurl: u\n" + extract,
     R"({"name":null,"url":"u","method":"GET","headers":{},"interval_secs":5,)"
     R"("extract":{"items":"$.data[*]","stream_id":"$.id","content":"$.text","user":null},)"
     R"("cursor":null,"filter":{},"pipeline":null,"pipeline_input":"message"})"},
    {"http_poll: neither url nor extract", http_poll, "type: http_poll", "missing field `url`"},
    {"http_poll: extract null", http_poll, "type: http_poll\nurl: u\nextract: ~",
     "missing field `items`"},
    {"http_poll: extract as a list", http_poll, "type: http_poll\nurl: u\nextract: [a]",
     "invalid type: sequence, expected struct PollExtract"},
    {"http_poll: extract with items only", http_poll,
     "type: http_poll\nurl: u\nextract: {items: a}", "missing field `stream_id`"},
    {"http_poll: extract without content", http_poll,
     "type: http_poll\nurl: u\nextract: {items: a, stream_id: b, correlation_id: x}",
     "missing field `content`"},
    {"http_poll: user as a number", http_poll,
     "type: http_poll\nurl: u\nextract: {items: a, stream_id: b, content: c, user: 5}",
     "invalid type: integer `5`, expected a string"},
    {"http_poll: interval -1", http_poll, "type: http_poll\nurl: u\ninterval_secs: -1",
     "invalid value: integer `-1`, expected a whole number (0 or more)"},
    {"http_poll: interval 2.5", http_poll, "type: http_poll\nurl: u\ninterval_secs: 2.5",
     "invalid type: floating point `2.5`, expected a whole number (0 or more)"},
    {"http_poll: interval quoted", http_poll, "type: http_poll\nurl: u\ninterval_secs: '2'",
     "invalid type: string \"2\", expected a whole number (0 or more)"},
    {"http_poll: interval ~", http_poll, "type: http_poll\nurl: u\ninterval_secs: ~",
     "invalid type: unit value, expected a whole number (0 or more)"},
    {"http_poll: cursor null", http_poll, "type: http_poll\nurl: u\ncursor: ~\n" + extract,
     R"({"cursor":null})"},
    {"http_poll: cursor with only param", http_poll, "type: http_poll\nurl: u\ncursor: {param: p}",
     "missing field `from_item`"},
    {"http_poll: cursor defaults", http_poll,
     "type: http_poll\nurl: u\ncursor: {param: since, from_item: '$.id'}\n" + extract,
     R"({"cursor":{"param":"since","from_item":"$.id","plus_one":false,"persist":true}})"},
    {"http_poll: plus_one quoted", http_poll,
     "type: http_poll\nurl: u\ncursor: {param: p, from_item: x, plus_one: 'true'}",
     "invalid type: string \"true\", expected a boolean"},
    {"http_poll: filter rules", http_poll,
     "type: http_poll\nurl: u\n" + extract +
         "\nfilter:\n  '$.a': {one_of: [a, b]}\n  '$.b': {equals: 3}\n  '$.c': {equals: ~}\n"
         "  '$.d': {one_of: [x], equals: y}\n  '$.e': [[1, 2]]\n  '$.f': [7]\n"
         "  '$.g': {equals: {z: 1, a: [true, 1.5, -3]}}",
     R"({"filter":{"$.a":{"one_of":["a","b"]},"$.b":{"equals":3},"$.c":{"equals":null},)"
     R"("$.d":{"one_of":["x"]},"$.e":{"one_of":[1,2]},"$.f":{"equals":7},)"
     R"("$.g":{"equals":{"a":[true,1.5,-3],"z":1}}}})"},
    {"http_poll: a misspelt rule", http_poll,
     "type: http_poll\nurl: u\nfilter: {'$.a': {equal: 3}}",
     "data did not match any variant of untagged enum FilterRule"},
    {"http_poll: one_of as one text", http_poll,
     "type: http_poll\nurl: u\nfilter: {'$.a': {one_of: x}}",
     "data did not match any variant of untagged enum FilterRule"},
    {"http_poll: filter null", http_poll, "type: http_poll\nurl: u\nfilter: ~\n" + extract,
     R"({"filter":{}})"},
    {"http_poll: filter as a list", http_poll, "type: http_poll\nurl: u\nfilter: [a]",
     "invalid type: sequence, expected a map"},
    {"http_poll: a tag inside a rule", http_poll,
     "type: http_poll\nurl: u\nfilter: {'$.a': {equals: !t 3}}",
     "untagged and internally tagged enums do not support enum input"},

    // http_inbound and auth.
    {"http_inbound: port only", http_inbound, "type: http_inbound\nport: 8080",
     "missing field `extract`"},
    {"http_inbound: port and extract", http_inbound,
     "type: http_inbound\nport: 8080\n" + inbound_extract,
     R"({"name":null,"host":"127.0.0.1","port":8080,"path":"/","auth":{"type":"none"},)"
     R"("extract":{"stream_id":"$.s","content":"$.c","user":null,"correlation_id":null},)"
     R"("pipeline":null,"pipeline_input":"message"})"},
    {"http_inbound: port before extract", http_inbound, "type: http_inbound",
     "missing field `port`"},
    {"http_inbound: port 0 and 65535", http_inbound,
     "type: http_inbound\nport: 65535\n" + inbound_extract, R"({"port":65535})"},
    {"http_inbound: port 65536", http_inbound, "type: http_inbound\nport: 65536",
     "invalid value: integer `65536`, expected a whole number from 0 to 65535"},
    {"http_inbound: port -1", http_inbound, "type: http_inbound\nport: -1",
     "invalid value: integer `-1`, expected a whole number from 0 to 65535"},
    {"http_inbound: port quoted", http_inbound, "type: http_inbound\nport: '8080'",
     "invalid type: string \"8080\", expected a whole number from 0 to 65535"},
    {"http_inbound: port 8080.0", http_inbound, "type: http_inbound\nport: 8080.0",
     "invalid type: floating point `8080.0`, expected a whole number from 0 to 65535"},
    {"http_inbound: host 0.0.0.0 is text", http_inbound,
     "type: http_inbound\nport: 0\nhost: 0.0.0.0\n" + inbound_extract,
     R"({"host":"0.0.0.0","port":0})"},
    {"http_inbound: host ~", http_inbound, "type: http_inbound\nport: 1\nhost: ~",
     "invalid type: unit value, expected a string"},
    {"http_inbound: extract ~", http_inbound, "type: http_inbound\nport: 1\nextract: ~",
     "missing field `stream_id`"},
    {"http_inbound: extract content as number", http_inbound,
     "type: http_inbound\nport: 1\nextract: {stream_id: a, content: 5}",
     "invalid type: integer `5`, expected a string"},
    {"http_inbound: extract with undeclared items", http_inbound,
     "type: http_inbound\nport: 1\nextract: {stream_id: a, content: b, items: c, user: u}",
     R"({"extract":{"stream_id":"a","content":"b","user":"u","correlation_id":null}})"},
    {"auth: null", http_inbound, "type: http_inbound\nport: 1\nauth: ~",
     "invalid type: unit value, expected internally tagged enum AuthConfig"},
    {"auth: bare text", http_inbound, "type: http_inbound\nport: 1\nauth: bearer",
     "invalid type: string \"bearer\", expected internally tagged enum AuthConfig"},
    {"auth: tagged value", http_inbound, "type: http_inbound\nport: 1\nauth: !x {type: none}",
     "invalid type: enum, expected internally tagged enum AuthConfig"},
    {"auth: Bearer", http_inbound, "type: http_inbound\nport: 1\nauth: {type: Bearer}",
     "unknown variant `Bearer`, expected one of `none`, `bearer`, `hmac`"},
    {"auth: type as a number", http_inbound, "type: http_inbound\nport: 1\nauth: {type: 1}",
     "invalid type: integer `1`, expected variant identifier"},
    {"auth: no type", http_inbound, "type: http_inbound\nport: 1\nauth: {token: t}",
     "missing field `type`"},
    {"auth: none passes over a token", http_inbound,
     "type: http_inbound\nport: 1\nauth: {type: none, token: 5}\n" + inbound_extract,
     R"({"auth":{"type":"none"}})"},
    {"auth: bearer without token", http_inbound,
     "type: http_inbound\nport: 1\nauth: {type: bearer, header: h, secret: s}",
     "missing field `token`"},
    {"auth: type last", http_inbound,
     "type: http_inbound\nport: 1\nauth: {token: t, type: bearer}\n" + inbound_extract,
     R"({"auth":{"type":"bearer","token":"t"}})"},
    {"auth: a bad field before type is met after it", http_inbound,
     "type: http_inbound\nport: 1\nauth: {token: 5, type: Bearer}",
     "unknown variant `Bearer`, expected one of `none`, `bearer`, `hmac`"},
    {"auth: hmac without prefix", http_inbound,
     "type: http_inbound\nport: 1\nauth: {type: hmac, header: X-Sig, secret: s, prefix: ~}\n" +
         inbound_extract,
     R"({"auth":{"type":"hmac","header":"X-Sig","secret":"s","prefix":null}})"},
    {"auth: hmac missing both", http_inbound, "type: http_inbound\nport: 1\nauth: {type: hmac}",
     "missing field `header`"},
    {"auth: a tagged token", http_inbound,
     "type: http_inbound\nport: 1\nauth: {type: bearer, token: !secret t}",
     "untagged and internally tagged enums do not support enum input"},
    {"auth: a tag on type is looked through", http_inbound,
     "type: http_inbound\nport: 1\nauth: {type: !k bearer, token: t}\n" + inbound_extract,
     R"({"auth":{"type":"bearer","token":"t"}})"},

    // Approval channels.
    {"terminal: only type", terminal, "type: terminal", R"({"name":null})"},
    {"terminal: name ops", terminal, "type: terminal\nname: ops", R"({"name":"ops"})"},
    {"terminal: name 5", terminal, "type: terminal\nname: 5",
     "invalid type: integer `5`, expected a string"},
    {"telegram: required keys", telegram,
     "type: telegram\nbot_token: 't'\nchat_id: -42\nbind: 127.0.0.1:8088",
     R"({"name":null,"bot_token":"t","chat_id":-42,"bind":"127.0.0.1:8088",)"
     R"("callback_path":"/telegram/callback","secret_token":null})"},
    {"telegram: none of the required keys", telegram, "type: telegram",
     "missing field `bot_token`"},
    {"telegram: only bot_token", telegram, "type: telegram\nbot_token: t",
     "missing field `chat_id`"},
    {"telegram: chat_id quoted", telegram, "type: telegram\nbot_token: t\nchat_id: '12345'",
     "invalid type: string \"12345\", expected a whole number"},
    {"telegram: chat_id 1.5", telegram, "type: telegram\nbot_token: t\nchat_id: 1.5",
     "invalid type: floating point `1.5`, expected a whole number"},
    {"telegram: chat_id beyond i64", telegram,
     "type: telegram\nbot_token: t\nchat_id: 9223372036854775808",
     "invalid value: integer `9223372036854775808`, expected a whole number"},
    {"telegram: chat_id at the i64 minimum", telegram,
     "type: telegram\nbot_token: t\nchat_id: -9223372036854775808\nbind: b",
     R"({"chat_id":-9223372036854775808})"},
    {"telegram: unquoted numeric token", telegram, "type: telegram\nbot_token: 123",
     "invalid type: integer `123`, expected a string"},
    {"telegram: empty secret is set, url skipped", telegram,
     "type: telegram\nbot_token: t\nchat_id: 1\nbind: b\nsecret_token: ''\nurl: x\n"
     "callback_path: /cb",
     R"({"callback_path":"/cb","secret_token":""})"},
    {"telegram: secret ~ is unset", telegram,
     "type: telegram\nbot_token: t\nchat_id: 1\nbind: b\nsecret_token: ~",
     R"({"secret_token":null})"},
};

TEST(ConfigEntries, Table) {
  test::check_cases(cases);
}

// The nested readers are reachable on their own, with the same rules.
TEST(ConfigEntries, NestedReaders) {
  auto doc = yaml::parse_document("type: bearer\ntoken: t\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(read_auth_kind(*doc->find("type")).value(), 1);
  EXPECT_EQ(std::get<AuthConfig::Bearer>(AuthConfig::from_value(*doc)->kind).token, "t");
  auto rules = read_filter_rules(*yaml::parse_document("'$.x': {one_of: [1, '1']}\n"));
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(std::get<FilterRule::OneOf>(rules->at("$.x").rule).one_of,
            (std::vector<nlohmann::json>{1, "1"}));
  EXPECT_EQ(RetryConfig::from_value(yaml::Node::null_value()).value(), RetryConfig{});
}

}  // namespace
}  // namespace velk::config
