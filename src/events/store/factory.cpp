#include "events/store/factory.hpp"

#include <fmt/format.h>

#include "events/store/sqlite_store.hpp"
#include "util/url_mask.hpp"

namespace velk::events {

namespace {

// A string written as a quoted literal with backslash escapes.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

StoreResult<std::shared_ptr<EventStore>> open_sqlite(const std::filesystem::path& path) {
  auto store = SqliteEventStore::open(path);
  if (!store) return std::unexpected(std::move(store.error()));
  return std::shared_ptr<EventStore>(std::move(*store));
}

}  // namespace

std::string debug_text(const StoreBackend& backend) {
  if (const auto* sqlite = std::get_if<SqliteBackend>(&backend)) {
    return "Sqlite { path: " + debug_quoted(sqlite->path.native()) + " }";
  }
  // The text goes into messages: a password in the URL is never shown.
  return "Postgres { url: " +
         debug_quoted(util::mask_url_password(std::get<PostgresBackend>(backend).url)) + " }";
}

StoreResult<std::shared_ptr<EventStore>> open_store(const StoreBackend& backend) {
  if (const auto* sqlite = std::get_if<SqliteBackend>(&backend)) return open_sqlite(sqlite->path);
  return std::unexpected(
      StoreError::connection("Postgres backend requires async open — use open_store_async"));
}

StoreResult<std::shared_ptr<EventStore>> open_store_async(const StoreBackend& backend) {
  if (const auto* sqlite = std::get_if<SqliteBackend>(&backend)) return open_sqlite(sqlite->path);
  return std::unexpected(StoreError::connection("PostgreSQL event stores are not supported"));
}

StoreResult<std::shared_ptr<EventStore>> open_store_read_only(const StoreBackend& backend) {
  if (const auto* sqlite = std::get_if<SqliteBackend>(&backend)) {
    auto store = SqliteEventStore::open_read_only(sqlite->path);
    if (!store) return std::unexpected(std::move(store.error()));
    return std::shared_ptr<EventStore>(std::move(*store));
  }
  return open_store_async(backend);
}

}  // namespace velk::events
