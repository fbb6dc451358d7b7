// The sample project under tests/fixtures reads into records whose dump matches an expected
// text: every file record, and every connector, output and approval entry read by its kind.
#include <filesystem>
#include "support/source_dir.hpp"
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/record_json.hpp"

namespace velk::config {
namespace {

namespace fs = std::filesystem;

// Built from source_dir(), so the fixture and the expected text are found from whatever directory
// the test runs in.
const fs::path root = velk::testing::source_dir() / "tests";

// Reads the file's bytes unchanged. A missing file yields an empty string, which the record
// readers turn into an error line in the dump instead of stopping the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Errors start with "error: " and dumps are indented by two, each ending in a newline, so sections
// follow one another line by line in the expected file.
template <class T>
std::string dump_file(const fs::path& p) {
  auto r = T::deserialize(slurp(p));
  if (!r) return "error: " + r.error().to_string() + "\n";
  return to_json(*r).dump(2) + "\n";
}

// from_value reads one already parsed entry node, and its error is a plain string appended as it
// is.
template <class T>
std::string dump_entry(const yaml::Node& v) {
  auto r = T::from_value(v);
  if (!r) return "error: " + r.error() + "\n";
  return to_json(*r).dump(2) + "\n";
}

// One map, keyed by the entry's type text, serves connectors, outputs and approvals alike.
const std::map<std::string, std::function<std::string(const yaml::Node&)>> entry_readers = {
    {"cron", dump_entry<CronConfig>},
    {"stdin", dump_entry<StdinConfig>},
    {"file_read", dump_entry<FileReadConfig>},
    {"http_poll", dump_entry<HttpPollConfig>},
    {"http_inbound", dump_entry<HttpInboundConfig>},
    {"stdout", dump_entry<StdoutConfig>},
    {"file_append", dump_entry<FileAppendConfig>},
    {"http_post", dump_entry<HttpPostConfig>},
    {"terminal", dump_entry<TerminalChannelConfig>},
    {"telegram", dump_entry<TelegramChannelConfig>},
};

// Each entry gets a header like "== outputs[0] (stdout)". Without a type key the kind shows as
// "?", and that or an unknown kind prints "no reader", so every entry still appears.
std::string dump_entries(const char* section, const std::vector<yaml::Node>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const yaml::Node* type = entries[i].find("type");
    std::string kind = type ? type->text : "?";
    out += fmt::format("== {}[{}] ({})\n", section, i, kind);
    auto reader = entry_readers.find(kind);
    out += reader == entry_readers.end() ? "no reader\n" : reader->second(entries[i]);
  }
  return out;
}

// project.yml is read twice, once for its own dump and once to reach the entry lists. If it fails,
// the entry sections are left out.
std::string dump_project(const fs::path& dir) {
  std::string out = "== project.yml\n" + dump_file<ProjectConfig>(dir / "project.yml");
  auto project = ProjectConfig::deserialize(slurp(dir / "project.yml"));
  if (project) {
    out += dump_entries("connectors", project->connectors);
    out += dump_entries("outputs", project->outputs);
    out += dump_entries("approvals", project->approvals);
  }
  out += "== agents/researcher.yml\n" + dump_file<AgentConfig>(dir / "agents/researcher.yml");
  out += "== tools/shell_status.yml\n" + dump_file<ToolConfig>(dir / "tools/shell_status.yml");
  out += "== tools/web_search.yml\n" + dump_file<ToolConfig>(dir / "tools/web_search.yml");
  out += "== pipelines/research.yml\n" + dump_file<PipelineConfig>(dir / "pipelines/research.yml");
  return out;
}

TEST(ConfigSampleProject, DumpMatchesExpectedText) {
  std::string got = dump_project(root / "fixtures/sample_project");
  std::string expected = slurp(root / "config/sample_project.expected");
  // On a mismatch the actual dump is saved in the temp directory, to compare with or copy over the
  // expected file.
  if (got != expected) std::ofstream(fs::temp_directory_path() / "sample_project.actual") << got;
  EXPECT_EQ(got, expected) << "actual dump written to "
                           << (fs::temp_directory_path() / "sample_project.actual");
}

}  // namespace
}  // namespace velk::config
