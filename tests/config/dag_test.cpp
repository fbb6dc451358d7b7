#include <gtest/gtest.h>

#include "config/dag.hpp"

namespace velk::config {
namespace {

struct Step {
  std::string id;
  std::vector<std::string> depends_on;
};

std::expected<ExecutionPlan, ConfigError> plan(const std::vector<Step>& steps) {
  std::vector<PlanStep> views;
  for (const Step& s : steps) views.push_back({s.id, s.depends_on});
  return build_execution_plan("p", views);
}

using Levels = std::vector<std::vector<std::string>>;

TEST(ExecutionPlanTest, Levels) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Levels levels;
  };
  const Case cases[] = {
      {"no steps", {}, {}},
      {"single", {{"a", {}}}, {{"a"}}},
      {"diamond",
       {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}},
       {{"a"}, {"b", "c"}, {"d"}}},
      {"shortcut goes above the highest dependency",
       {{"a", {}}, {"b", {"a"}}, {"c", {"a", "b"}}},
       {{"a"}, {"b"}, {"c"}}},
      {"dependency declared later", {{"b", {"a"}}, {"a", {}}}, {{"a"}, {"b"}}},
      {"byte order",
       {{"a", {}}, {"B", {}}, {"step2", {}}, {"step10", {}}, {"st", {}}},
       {{"B", "a", "st", "step10", "step2"}}},
      {"unknown dependency ignored", {{"a", {"ghost"}}, {"b", {"a", "ghost"}}}, {{"a"}, {"b"}}},
      {"dependency written twice", {{"a", {}}, {"b", {"a", "a"}}}, {{"a"}, {"b"}}},
      {"shared id is one node with both steps' dependencies",
       {{"x", {}}, {"y", {}}, {"s", {"x"}}, {"s", {"y"}}, {"z", {"s"}}},
       {{"x", "y"}, {"s"}, {"z"}}},
  };
  for (const Case& c : cases) {
    auto got = plan(c.steps);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->levels, c.levels) << c.what;
  }
}

TEST(ExecutionPlanTest, CycleListsEveryUnplacedStep) {
  struct Case {
    std::vector<Step> steps;
    std::string message;
  };
  const Case cases[] = {
      {{{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}},
       "cycle detected in pipeline `p` steps: a -> b -> c"},
      {{{"ok", {}}, {"self", {"self"}}}, "cycle detected in pipeline `p` steps: self"},
      {{{"z", {"y"}}, {"y", {"z"}}, {"after", {"z"}}, {"free", {}}},
       "cycle detected in pipeline `p` steps: after -> y -> z"},
  };
  for (const Case& c : cases) {
    auto got = plan(c.steps);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace velk::config
