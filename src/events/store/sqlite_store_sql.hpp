#pragma once
// What the units of the SQLite event store share: SQLite failures as store errors, and the
// query of one number.

#include <cstdint>
#include <optional>
#include <string_view>

#include "events/store/event_store.hpp"
#include "util/sqlite.hpp"

namespace velk::events::sqlite_store {

namespace sql = util::sqlite;

// The partial unique index that keeps one decision per approval id; an insert it refuses is
// reported as Cause::Decided.
inline constexpr std::string_view kOneDecisionIndex = "idx_events_one_decision";

// The kinds looked up by kind and correlation id together: a run's request and its completion,
// an input's message. idx_events_kind_correlation holds the rows of these kinds only, so the
// events of a turn cost it nothing; a file made when it held every row keeps it so. The index's
// condition is this term over `kind_tag`; a statement that looks one of these kinds up through
// it repeats the term in the same words, which is how SQLite knows the index holds every row the
// statement asks for (a kind bound as a parameter would have it prepare the statement again for
// every new value).
#define VELK_CORRELATED_KINDS_TERM(column)                                             \
  "(" column " = 'pipeline_requested' OR " column " = 'pipeline_completed' OR " column \
  " = 'user_message_received')"

// Whether `kind_tag` is one of the kinds of VELK_CORRELATED_KINDS_TERM.
bool correlated_kind(std::string_view kind_tag);

// A statement over one kind's rows in two wordings: `any` for every kind, `correlated` with the
// term of the correlated kinds added, for when the kind is one of them.
struct KindStatement {
  std::string_view any;
  std::string_view correlated;

  std::string_view for_kind(std::string_view kind_tag) const {
    return correlated_kind(kind_tag) ? correlated : any;
  }
};

StoreError to_store_error(sql::SqliteError err);

// Propagates an SQLite failure out of a function returning StoreResult.
#define VELK_TRY_SQL(var, expr)                                                               \
  auto var##_result = (expr);                                                                 \
  if (!var##_result) return std::unexpected(to_store_error(std::move(var##_result.error()))); \
  auto&& var = *var##_result

#define VELK_TRY_SQL_VOID(expr)                                                     \
  do {                                                                              \
    auto velk_r = (expr);                                                           \
    if (!velk_r) return std::unexpected(to_store_error(std::move(velk_r.error()))); \
  } while (0)

// The first column of the first row of `text`, bound to `p1` and `p2` when given.
StoreResult<std::uint64_t> single_u64(sql::Database& db, std::string_view text,
                                      std::optional<std::string_view> p1 = {},
                                      std::optional<std::string_view> p2 = {});

}  // namespace velk::events::sqlite_store
