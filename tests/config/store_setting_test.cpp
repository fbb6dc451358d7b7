/*
 * Table test of resolve_store_backend. It turns the optional store setting from project.yml into a
 * SQLite path under the project root or a Postgres URL, or refuses the setting with a message.
 */
#include <gtest/gtest.h>

#include "config/store_setting.hpp"

namespace velk::config {
namespace {

TEST(StoreSettingTest, Table) {
  const std::filesystem::path root = "/proj";
  // In each case exactly one of the three expected fields is non-empty, and it chooses which
  // result is checked.
  struct Case {
    std::optional<std::string> setting;
    std::string sqlite;    // expected path, when Sqlite
    std::string postgres;  // expected url, when Postgres
    std::string error;     // expected message, when refused
  };
  // Absent, empty and blank settings fall back to .velk/events.db under the root. White space
  // around the whole setting is trimmed, including a no-break space and a newline, but text after
  // "sqlite:" is kept verbatim. That path is joined to the root unless it is absolute, and an
  // empty one yields the root itself. Scheme names are case-sensitive. A refusal quotes the
  // trimmed setting with any password replaced by ***.
  const Case cases[] = {
      {std::nullopt, "/proj/.velk/events.db", "", ""},
      {"", "/proj/.velk/events.db", "", ""},
      {"  sqlite  ", "/proj/.velk/events.db", "", ""},
      {"\u00a0sqlite\n", "/proj/.velk/events.db", "", ""},
      {"sqlite:data/events.db", "/proj/data/events.db", "", ""},
      {"sqlite:/var/db/e.db", "/var/db/e.db", "", ""},
      {"sqlite: events.db", "/proj/ events.db", "", ""},
      {"sqlite:", "/proj/", "", ""},
      {"postgresql://u:p@h/db", "", "postgresql://u:p@h/db", ""},
      {" postgres://h/db ", "", "postgres://h/db", ""},
      {"SQLite", "", "", "unsupported store URL `SQLite` in project.yml"},
      {"Sqlite", "", "", "unsupported store URL `Sqlite` in project.yml"},
      {"postgres:/h", "", "", "unsupported store URL `postgres:/h` in project.yml"},
      {"POSTGRES://h", "", "", "unsupported store URL `POSTGRES://h` in project.yml"},
      {"  mysql  ", "", "", "unsupported store URL `mysql` in project.yml"},
      {"mysql://db", "", "", "unsupported store URL `mysql://db` in project.yml"},
      {"mysql://root:hunter2@db/x", "", "",
       "unsupported store URL `mysql://root:***@db/x` in project.yml"},
  };
  for (const Case& c : cases) {
    auto got = resolve_store_backend(c.setting, root);
    // An absent setting is labelled "<absent>", so failures can be told apart from the
    // empty-string case.
    std::string label = c.setting.value_or("<absent>");
    // The error check comes first because a refused case also has empty sqlite and postgres
    // fields.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error().message(), c.error);
    } else if (!c.sqlite.empty()) {
      ASSERT_TRUE(got.has_value()) << label;
      ASSERT_TRUE(std::holds_alternative<SqliteBackend>(*got)) << label;
      EXPECT_EQ(std::get<SqliteBackend>(*got).path.string(), c.sqlite) << label;
    } else {
      ASSERT_TRUE(got.has_value()) << label;
      ASSERT_TRUE(std::holds_alternative<PostgresBackend>(*got)) << label;
      EXPECT_EQ(std::get<PostgresBackend>(*got).url, c.postgres) << label;
    }
  }
}

}  // namespace
}  // namespace velk::config
