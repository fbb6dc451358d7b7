/*
 * Tests open_cursor_store, which keeps connector cursors in a SQLite file at ".velk/connectors.db"
 * under the project root. The test saves, reopens and reads the table directly. It also checks
 * that opening fails with a named error kind for an unsupported backend and for a root that is not
 * a folder.
 */
#include "connectors/cursor_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connectors/connector_rig.hpp"

namespace velk::connectors {
namespace {

using namespace std::chrono_literals;

TEST(CursorStoreTest, LoadsWhatWasSavedLastAcrossOpens) {
  store_test::ScratchDir dir;
  auto clock = std::make_shared<util::ManualClock>(util::Timestamp(1'700'000'000, 250'000'000));
  // The event store lives elsewhere; the cursor file stays under the project.
  events::StoreBackend backend = events::SqliteBackend{"/elsewhere/events.db"};
  auto store = open_cursor_store(backend, dir.path() / "project", clock);
  ASSERT_TRUE(store) << store.error().to_string();
  auto& s = **store;
  using Loaded = CursorResult<std::optional<std::string>>;
  // A name never saved loads as nullopt, while one saved as "" loads as an empty string, so a
  // missing cursor and an empty one differ.
  EXPECT_EQ(s.load("never"), Loaded(std::nullopt));
  ASSERT_TRUE(s.save("poll", "7"));
  clock->advance(1500ms);
  ASSERT_TRUE(s.save("poll", "10"));
  ASSERT_TRUE(s.save("empty", ""));
  EXPECT_EQ(s.load("poll"), Loaded("10"));
  EXPECT_EQ(s.load("empty"), Loaded(""));

  auto again = open_cursor_store(backend, dir.path() / "project", clock);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->load("poll"), Loaded("10"));

  // Saving twice under one name leaves one row. Its updated_at is the clock at the last save:
  // 1'700'000'000.25 s plus 1.5 s gives 21.750 s.
  store_test::RawDb raw(dir.path() / "project/.velk/connectors.db");
  EXPECT_EQ(raw.rows("SELECT COUNT(*) || ' ' || max(updated_at) FROM connector_cursors "
                     "WHERE name = 'poll'")[0][0],
            "1 2023-11-14T22:13:21.750+00:00");
}

TEST(CursorStoreTest, OpenFailuresNameTheirKind) {
  store_test::ScratchDir dir;
  std::ofstream(dir.file("file")) << "x";
  struct Case {
    events::StoreBackend backend;
    std::filesystem::path root;
    std::string error;
  };
  // A PostgreSQL backend is refused before any file is touched, and a root that is a plain file
  // fails with the OS error as I/O.
  const std::vector<Case> cases = {
      {events::PostgresBackend{"postgres://h/db"}, dir.path(),
       "cursor store connection: PostgreSQL event stores are not supported"},
      {events::SqliteBackend{"x.db"}, dir.file("file"),
       "cursor I/O: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto store = open_cursor_store(c.backend, c.root);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace velk::connectors
