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
