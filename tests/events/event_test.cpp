/*
 * Tests that Event::create fills a fresh version-4 id and a timestamp between two clock readings
 * taken around the call. It also checks that sequence stays 0 until a store assigns one, that
 * correlation and causation start empty, that the two with_ setters can be chained and overwrite
 * in place, and that an event read back from its own JSON is equal and writes the same text again.
 */
#include "events/event.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velk::events {
namespace {

TEST(Event, CreateFillsIdTimeAndNothingElse) {
  const auto before = util::Timestamp::now();
  Event e = Event::create("s", WorkflowCompleted{.success = true}, "engine");
  const auto after = util::Timestamp::now();
  EXPECT_EQ(e.sequence, 0u);
  EXPECT_FALSE(e.correlation_id.has_value());
  EXPECT_FALSE(e.causation_id.has_value());
  EXPECT_EQ(e.stream_id, "s");
  EXPECT_EQ(e.source, "engine");
  EXPECT_EQ(e.id.version(), 4);
  EXPECT_LE(before, e.timestamp);
  EXPECT_LE(e.timestamp, after);
  EXPECT_EQ(e.kind_tag(), "workflow_completed");
  ASSERT_NE(e.kind.get_if<WorkflowCompleted>(), nullptr);
  EXPECT_TRUE(e.kind.get_if<WorkflowCompleted>()->success);

  // Even an event with an empty stream and source gets its own new id, distinct from the first.
  Event empty = Event::create("", WorkflowCompleted{}, "");
  EXPECT_NE(empty.id, e.id);
}

TEST(Event, WithCorrelationAndCausationChainAndReplace) {
  const auto a = util::Uuid::new_v4();
  const auto b = util::Uuid::new_v4();
  Event e = Event::create("s", WorkflowCompleted{}, "x").with_correlation(a).with_causation(b);
  EXPECT_EQ(e.correlation_id, a);
  EXPECT_EQ(e.causation_id, b);
  // The result is discarded, yet e changes, so with_correlation modifies the event itself as well
  // as returning it for chaining.
  e.with_correlation(b);
  EXPECT_EQ(e.correlation_id, b);
}

TEST(Event, RoundTripsThroughItsText) {
  Event e = Event::create("pipeline-x",
                          ToolCallCompleted{.call_id = "c1",
                                            .result = "r",
                                            .result_preview = "p",
                                            .is_error = false,
                                            .duration_ms = 12},
                          "engine")
                .with_correlation(util::Uuid::new_v4());
  const std::string text = e.to_json();
  auto back = Event::deserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, e);
  // Writing the read event again must give the very same text, not just an equal value.
  EXPECT_EQ(back->to_json(), text);
}

}  // namespace
}  // namespace velk::events
