#pragma once
// Shared pieces of the MCP suites: the scripted fake server's command line, a temporary
// directory, and a fixture that checks no child process outlives a test.

#include <gtest/gtest.h>
#include "support/python.hpp"
#include "support/source_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "mcp/child_processes.hpp"

namespace velk::testing {

inline std::string fake_mcp_server_path() {
  return velk::testing::source_dir().string() + "/tests/fixtures/fake_mcp_server.py";
}

// The command that starts the fake server with the given mode tokens.
inline std::vector<std::string> fake_mcp_command(std::initializer_list<std::string> modes = {}) {
  std::vector<std::string> command = {kDebianPython, fake_mcp_server_path()};
  command.insert(command.end(), modes.begin(), modes.end());
  return command;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-mcp-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every test that starts servers derives from this: when it ends, no child of this process may
// be left, not even as a zombie.
class NoChildrenLeft : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return child_processes().empty(); }))
        << child_processes().size() << " child process(es) left";
  }
};

}  // namespace velk::testing
