#include "events/store/backend.hpp"

#include "util/debug_quote.hpp"
#include "util/url_mask.hpp"

namespace velk::events {

std::string debug_text(const StoreBackend& backend) {
  if (const auto* sqlite = std::get_if<SqliteBackend>(&backend)) {
    return "Sqlite { path: " + util::debug_quoted(sqlite->path.native()) + " }";
  }
  // The text goes into messages: a password in the URL is never shown.
  return "Postgres { url: " +
         util::debug_quoted(util::mask_url_password(std::get<PostgresBackend>(backend).url)) + " }";
}

}  // namespace velk::events
