#pragma once
// Which event store to open: the setting the configuration reads and the factory opens.

#include <filesystem>
#include <string>
#include <variant>

namespace velk::events {

// The SQLite store file.
struct SqliteBackend {
  std::filesystem::path path;
};
// A PostgreSQL server: recognised, never opened.
struct PostgresBackend {
  std::string url;
};
// Which store to open.
using StoreBackend = std::variant<SqliteBackend, PostgresBackend>;

// The debug form used in other components' messages: Sqlite { path: "..." } or
// Postgres { url: "..." }, the value quoted with backslash escapes. A password in the URL is
// shown as "***".
std::string debug_text(const StoreBackend& backend);

}  // namespace velk::events
