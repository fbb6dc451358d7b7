// The scripts under tests/ that a test may start by their own first line (the fake servers and
// their helpers) name Debian's interpreter there, never `env python3`: through PATH the first
// python3 may be a slow launcher, and a server whose start outlasts its start time under load
// fails a test that passes on an idle machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/python.hpp"
#include "support/source_dir.hpp"

namespace velk::testing {
namespace {

TEST(TestScripts, ThoseThatNamePythonInTheirFirstLineNameDebiansInterpreter) {
  const std::string expected = std::string("#!") + kDebianPython;
  std::vector<std::string> wrong;
  std::size_t seen = 0;
  const auto root = source_dir() / "tests";
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string first;
    std::getline(in, first);
    if (!first.starts_with("#!") || first.find("python") == std::string::npos) continue;
    ++seen;
    if (first != expected)
      wrong.push_back(it->path().lexically_relative(root).string() + ": " + first);
  }
  // The fake MCP and model servers are such scripts, so the walk found them.
  EXPECT_GE(seen, 2u);
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
}  // namespace velk::testing
