#pragma once
// A project directory for the runtime builder suites: files written into a scratch directory,
// loaded as the loader would, and a builder over it that discovers no Python tools (these
// programs have no interpreter).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>

#include "config/validate.hpp"
#include "mcp/mcp_support.hpp"
#include "assembly/builder.hpp"

namespace velk::assembly::test {

constexpr const char* kLlm = "llm:\n  provider: openai\n  model: m\n";

// A project directory made of `files` (relative path -> text).
class Project {
 public:
  using Files = std::map<std::string, std::string>;
  explicit Project(std::initializer_list<Files::value_type> files) : Project(Files(files)) {}
  explicit Project(const Files& files) {
    for (const auto& [name, text] : files) write(name, text);
  }
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;
  void write(const std::string& name, const std::string& text) const {
    const auto path = dir_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  const std::filesystem::path& root() const { return dir_.path(); }

  RuntimeBuilder builder() const {
    auto project = config::load_project(root(), nullptr);
    if (!project) ADD_FAILURE() << project.error().message();
    RuntimeBuilder builder{.project = project ? std::move(*project) : config::Project{},
                           .project_root = root()};
    builder.python_tool_discovery = PythonToolDiscovery{};  // no interpreter in this program
    return builder;
  }

 private:
  velk::testing::TempDir dir_;
};

}  // namespace velk::assembly::test
