#include "cli/observe/ui.hpp"
#include "support/source_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "observe_fixture.hpp"

namespace velk::cli::observe {
namespace {

using testing::ObserveFixture;

// Screens are compared with the files under snapshots/; VELK_UPDATE_SNAPSHOTS=1 rewrites them
// (read every rewritten file before committing it: the file is the expectation).
void expect_snapshot(const Buffer& buf, const std::string& name) {
  const auto file = velk::testing::source_dir() / "tests/cli/observe/snapshots" / (name + ".txt");
  const std::string text = buf.to_text() + "\n";
  if (std::getenv("VELK_UPDATE_SNAPSHOTS") != nullptr) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return;
  }
  std::ifstream in(file);
  ASSERT_TRUE(in.good()) << "missing snapshot " << file;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(text, expected.str()) << "snapshot " << name;
}

Buffer draw(const ObserveApp& app, std::uint16_t width = 160, std::uint16_t height = 48) {
  Buffer buf(Rect{0, 0, width, height});
  draw_observe_ui(buf, app);
  return buf;
}

// The first cell of row `y` whose text starts with `text`, as its column.
int find_in_row(const Buffer& buf, std::uint16_t y, const std::string& text) {
  const std::string row = buf.row_text(y);
  const auto at = row.find(text);
  if (at == std::string::npos) return -1;
  return static_cast<int>(text_width(row.substr(0, at)));
}

class ObserveScreen : public ObserveFixture {
 protected:
  // Three runs: a finished diamond, a failed one forked from it, one still running.
  ObserveApp loaded() {
    add_run("pipeline-research-0001", 0, {"gather", "left", "right", "write"});
    add(std::string("pipeline-research-0002-forked-from-the-first"),
        events::PipelineRequested{"research", {{"depth", "3"}, {"topic", "dogs"}}}, 100);
    add(std::string("pipeline-research-0002-forked-from-the-first"),
        events::ResumeForked{"pipeline-research-0001-with-a-long-name", util::Uuid{}, "left"}, 100);
    add(std::string("pipeline-research-0002-forked-from-the-first"),
        events::PipelineCompleted{"research", false, std::nullopt, "boom"}, 3700);
    add_run("pipeline-research-0003", 200, {"gather"}, false, {}, {});
    auto app = make_app();
    EXPECT_TRUE(app.reload_runs());
    app.selected_run = 2;  // the oldest: the finished diamond
    EXPECT_TRUE(app.load_selected_run());
    return app;
  }
};

TEST_F(ObserveScreen, EmptyStore) {
  auto app = make_app();
  ASSERT_TRUE(app.reload_runs());
  ASSERT_TRUE(app.load_selected_run());
  const auto buf = draw(app);
  expect_snapshot(buf, "empty_160x48");
  EXPECT_EQ(buf.at(0, 0).fg, colors::cyan);  // the Runs panel has the focus
  EXPECT_EQ(buf.at(0, 0).modifiers, kBold);
  EXPECT_EQ(buf.at(50, 0).fg, colors::dark_gray);
  EXPECT_EQ(buf.at(50, 0).modifiers, 0);
  expect_snapshot(draw(app, 60, 12), "empty_60x12");
}

TEST_F(ObserveScreen, RunsAndFollowMode) {
  auto app = loaded();
  app.follow = true;
  const auto buf = draw(app);
  expect_snapshot(buf, "runs_follow_160x48");
  // The selected run's rows carry the selection background over the panel's width.
  const int mark_row = 6;
  ASSERT_EQ(buf.row_text(mark_row).rfind("│» ", 0), 0u) << buf.row_text(mark_row);
  EXPECT_EQ(buf.at(40, mark_row).bg, Color::rgb(40, 55, 90));
  EXPECT_EQ(buf.at(40, mark_row + 1).bg, Color::rgb(40, 55, 90));
  EXPECT_EQ(buf.at(40, mark_row + 2).bg, Color::reset());
}

TEST_F(ObserveScreen, LevelBoxesWithTheSelectedStepInAndOutOfFocus) {
  auto app = loaded();
  app.selected_step = 2;  // right, on the parallel level
  app.focus = FocusPanel::PipelinePanel;
  const auto focused = draw(app);
  expect_snapshot(focused, "pipeline_focus_160x48");
  const int row = 7;  // the second node line of level 2
  const int mark = find_in_row(focused, row, "▸ ✓ right");
  ASSERT_GE(mark, 0) << focused.row_text(row);
  EXPECT_EQ(focused.at(static_cast<std::uint16_t>(mark), row).modifiers, kBold | kReversed);
  EXPECT_EQ(focused.at(static_cast<std::uint16_t>(mark), row).fg, colors::green);

  app.focus = FocusPanel::EventsPanel;
  const auto unfocused = draw(app);
  expect_snapshot(unfocused, "pipeline_unfocused_160x48");
  EXPECT_LT(find_in_row(unfocused, row, "▸"), 0);  // no mark, the details stay
  EXPECT_GE(find_in_row(unfocused, 14, "node: right"), 0) << unfocused.row_text(14);

  // A narrow Pipeline panel still draws 24-column boxes, wrapped inside it.
  app.focus = FocusPanel::PipelinePanel;
  expect_snapshot(draw(app, 64, 30), "pipeline_narrow_64x30");
}

TEST_F(ObserveScreen, ConfigErrorAndExpandedEvents) {
  auto app = loaded();
  std::filesystem::remove(root_ / "pipelines" / "research.yml");
  ASSERT_TRUE(app.load_selected_run());
  // The temporary directory's name differs per process; the screen shows it in place of this.
  ASSERT_TRUE(app.config_error.has_value());
  const std::string root = root_.string();
  const auto at = app.config_error->find(root);
  ASSERT_NE(at, std::string::npos) << *app.config_error;
  app.config_error->replace(at, root.size(), "/project");
  app.focus = FocusPanel::EventsPanel;
  app.selected_event = 2;
  app.expanded = {2, 0};
  expect_snapshot(draw(app), "expanded_config_error_160x48");
}

TEST_F(ObserveScreen, TheFourPopupPhases) {
  auto app = loaded();
  app.focus = FocusPanel::PipelinePanel;
  app.selected_step = 1;
  app.prepare_fork();
  ASSERT_TRUE(app.fork_popup.has_value());
  const auto confirm = draw(app);
  expect_snapshot(confirm, "popup_confirm_160x48");
  expect_snapshot(draw(app, 70, 24), "popup_confirm_70x24");

  app.fork_popup->phase = ForkRunning{};
  expect_snapshot(draw(app), "popup_forking_waiting_160x48");
  // Twenty live events: the fourteen newest show, oldest first.
  for (int i = 0; i < 20; ++i) {
    auto event = events::Event::create(
        "fork",
        events::ToolCallCompleted{"c" + std::to_string(i), "full " + std::to_string(i),
                                  "result " + std::to_string(i), false,
                                  static_cast<std::uint64_t>(i)},
        "test");
    event.timestamp = util::Timestamp(1'772'359'200 + i, 0);
    app.fork_popup->live_events.push_back(event);
  }
  const auto forking = draw(app);
  expect_snapshot(forking, "popup_forking_live_160x48");
  const std::string all = forking.to_text();
  EXPECT_EQ(all.find("5ms result 5"), std::string::npos);
  EXPECT_NE(all.find("6ms result 6"), std::string::npos);
  EXPECT_LT(all.find("6ms result 6"), all.find("19ms result 19"));

  app.fork_popup->phase = ForkDone{"pipeline-research-0004", kForkedNote};
  expect_snapshot(draw(app), "popup_forked_160x48");
  app.fork_popup->phase =
      ForkFailed{"fork step 'x' not found in pipeline 'research'. Available: [gather]"};
  expect_snapshot(draw(app), "popup_failed_160x48");
}

TEST(PopupArea, CentresThePercentages) {
  EXPECT_EQ(popup_area(70, 40, Rect{0, 0, 160, 48}), (Rect{24, 14, 112, 20}));
  EXPECT_EQ(popup_area(100, 100, Rect{0, 0, 10, 10}), (Rect{0, 0, 10, 10}));
}

}  // namespace
}  // namespace velk::cli::observe
