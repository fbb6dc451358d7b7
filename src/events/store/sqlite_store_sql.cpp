#include "events/store/sqlite_store_sql.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "events/kind_tag.hpp"

namespace velk::events::sqlite_store {

namespace {

// What the SQLite result code says of the failure; our own column checks report a value of
// the wrong class as SQLITE_MISMATCH, which only a damaged or foreign row holds.
StoreError::Cause cause_of(int code) {
  using Cause = StoreError::Cause;
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Cause::Busy;
    case SQLITE_FULL:
      return Cause::Full;
    case SQLITE_IOERR:
      return Cause::Io;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_MISMATCH:
      return Cause::Corrupt;
    case SQLITE_READONLY:
      return Cause::ReadOnly;
    case SQLITE_CANTOPEN:
      return Cause::CannotOpen;
    case SQLITE_CONSTRAINT:
      // The unique event id; the unique (stream, sequence) only on a slip of the kept heads.
      return Cause::Duplicate;
    default:
      return Cause::Other;
  }
}

constexpr std::string_view kCorrelatedKindsTerm = VELK_CORRELATED_KINDS_TERM("kind_tag");
constexpr std::array<std::string_view, 3> kCorrelatedKinds = {kind_tag_of<PipelineRequested>,
                                                              kind_tag_of<PipelineCompleted>,
                                                              kind_tag_of<UserMessageReceived>};

// The term names each kind of the table, and nothing else.
constexpr bool term_names_the_kinds() {
  std::size_t named = 0;
  for (std::string_view kind : kCorrelatedKinds) {
    const std::size_t at = kCorrelatedKindsTerm.find(kind);
    if (at == std::string_view::npos || kCorrelatedKindsTerm[at - 1] != '\'' ||
        kCorrelatedKindsTerm[at + kind.size()] != '\'')
      return false;
    ++named;
  }
  std::size_t quotes = 0;
  for (char c : kCorrelatedKindsTerm) quotes += c == '\'' ? 1 : 0;
  return quotes == 2 * named;
}
static_assert(term_names_the_kinds());

}  // namespace

bool correlated_kind(std::string_view kind_tag) {
  return std::ranges::find(kCorrelatedKinds, kind_tag) != kCorrelatedKinds.end();
}

StoreError to_store_error(sql::SqliteError err) {
  // SQLite names the index an insert broke only in its message.
  if ((err.code & 0xFF) == SQLITE_CONSTRAINT &&
      err.message.find(kOneDecisionIndex) != std::string::npos)
    return StoreError::connection(std::move(err.message), StoreError::Cause::Decided);
  return StoreError::connection(std::move(err.message), cause_of(err.code));
}

StoreResult<std::uint64_t> single_u64(sql::Database& db, std::string_view text,
                                      std::optional<std::string_view> p1,
                                      std::optional<std::string_view> p2) {
  VELK_TRY_SQL(stmt, db.cached(text));
  sql::StatementUse use(*stmt);
  if (p1) VELK_TRY_SQL_VOID(use->bind_text(1, *p1));
  if (p2) VELK_TRY_SQL_VOID(use->bind_text(2, *p2));
  VELK_TRY_SQL(row, use->step());
  if (!row) return std::unexpected(StoreError::connection("query returned no rows"));
  VELK_TRY_SQL(value, use->column_u64(0));
  return value;
}

}  // namespace velk::events::sqlite_store
