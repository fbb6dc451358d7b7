/*
 * Answers the store's read queries. Each public method runs its statements inside with_connection,
 * with `mutex_` held, and uses cached statements from `db_`. Events are rebuilt from their stored
 * text by parse_event, and wherever the query selects it, the stored `sequence` column replaces
 * the sequence in the text. Errors carry the row's global id wherever the query selects one.
 * find_open picks one of two search plans by its `after` bound, then loads the chosen rows one by
 * one in id order.
 */
#include "events/store/sqlite_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "events/store/chain_hash.hpp"
#include "events/store/event_columns.hpp"
#include "events/store/sqlite_store_sql.hpp"

namespace velk::events {

namespace sql = util::sqlite;
using sqlite_store::single_u64;
using sqlite_store::to_store_error;

namespace {

// Rows come in sequence order, so each row's prev_hash can be checked against the hash of the row
// before it.
constexpr std::string_view kVerifySql =
    "SELECT event_id, data, prev_hash, hash FROM events\n"
    "                     WHERE stream_id = ?1 ORDER BY sequence ASC";

// `sequence >= ?2` makes from_seq inclusive: from 3 returns events 3, 4 and so on, and from 0
// returns the whole stream.
constexpr std::string_view kReadStreamSql =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY "
    "sequence ASC";
// `id > ?1` makes the bound exclusive, so a caller paging through the log passes the last global
// id it has seen. ?2 caps the page size.
constexpr std::string_view kReadAllWithIdsSql =
    "SELECT id, data, sequence FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";
// Gives 0 on an empty table.
constexpr std::string_view kMaxGlobalIdSql = "SELECT COALESCE(MAX(id), 0) FROM events";
// Gives 0 for a stream with no events.
constexpr std::string_view kLastSequenceSql =
    "SELECT COALESCE(MAX(sequence), 0) FROM events WHERE stream_id = ?1";
// Gives 0 for an unknown stream.
constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM events WHERE stream_id = ?1";
constexpr std::string_view kCountKindSql =
    "SELECT COUNT(*) FROM events WHERE stream_id = ?1 AND kind_tag = ?2";
// One row per stream, ordered by stream id, with its event count.
constexpr std::string_view kListStreamsSql =
    "SELECT stream_id, COUNT(*) FROM events GROUP BY stream_id ORDER BY stream_id";
// The events of one kind whose correlation id no event of the matching kind has; the wording is
// chosen by the matching kind, which the inner look-up is by.
#define VELK_FIND_UNMATCHED_SQL(matching_term)                                         \
  "SELECT i.data FROM events i\n"                                                      \
  "                     WHERE i.kind_tag = ?1\n"                                       \
  "                       AND i.correlation_id IS NOT NULL\n"                          \
  "                       AND NOT EXISTS (\n"                                          \
  "                           SELECT 1 FROM events c\n"                                \
  "                           WHERE c.kind_tag = ?2\n"                                 \
  "                             AND c.correlation_id = i.correlation_id" matching_term \
  "\n"                                                                                 \
  "                       )\n"                                                         \
  "                     ORDER BY i.id ASC"
constexpr sqlite_store::KindStatement kFindUnmatchedSql{
    .any = VELK_FIND_UNMATCHED_SQL(""),
    .correlated = VELK_FIND_UNMATCHED_SQL(" AND " VELK_CORRELATED_KINDS_TERM("c.kind_tag"))};

// Each statement that looks a kind up by its correlation ids comes in the two wordings of
// KindStatement: with the term of the correlated kinds when the kind is one of them, so that
// idx_events_kind_correlation serves it (in a file made when the index held every row, it
// serves both).
#define VELK_KIND_STATEMENT(prefix, suffix)                                    \
  sqlite_store::KindStatement {                                                \
    .any = prefix suffix,                                                      \
    .correlated = prefix " AND " VELK_CORRELATED_KINDS_TERM("kind_tag") suffix \
  }

// The correlation ids of one kind in index order (idx_events_kind_correlation holds them with
// the row id, so neither the event text nor the table is read).
constexpr auto kKindIdsSql = VELK_KIND_STATEMENT(
    "SELECT correlation_id, id FROM events WHERE kind_tag = ?1 AND correlation_id IS NOT NULL",
    " ORDER BY correlation_id");
// Sorted the same way as kKindIdsSql, which is what lets find_open merge the two in one pass. No
// row id is selected because only membership matters.
constexpr auto kClosingIdsSql = VELK_KIND_STATEMENT(
    "SELECT correlation_id FROM events WHERE kind_tag = ?1 AND correlation_id IS NOT NULL",
    " ORDER BY correlation_id");
// The events of one kind without a correlation id, whose key is their own id; the wording is
// chosen by the closing kind.
#define VELK_OPEN_WITHOUT_ID_SQL(closing_term)                                                   \
  "SELECT r.id FROM events r WHERE r.kind_tag = ?1 AND r.correlation_id IS NULL AND NOT EXISTS " \
  "(SELECT 1 FROM events c WHERE c.kind_tag = ?2 AND c.correlation_id = r.event_id" closing_term \
  ")"
// Such events are closed by a closing event whose correlation_id equals their own event_id.
constexpr sqlite_store::KindStatement kOpenWithoutIdSql{
    .any = VELK_OPEN_WITHOUT_ID_SQL(""),
    .correlated = VELK_OPEN_WITHOUT_ID_SQL(" AND " VELK_CORRELATED_KINDS_TERM("c.kind_tag"))};
// The events of one kind above a global id, read through the kind index as a range.
constexpr std::string_view kKindAboveSql =
    "SELECT id, COALESCE(correlation_id, event_id) FROM events WHERE kind_tag = ?1 AND id > ?2 "
    "ORDER BY id";
// Loads one row by global id. find_open uses it once per open row.
constexpr std::string_view kRowSql = "SELECT data, sequence FROM events WHERE id = ?1";
// EXISTS yields 0 or 1, which single_u64 reads. The suffix ")" closes the EXISTS after the
// optional term.
constexpr auto kHasCorrelatedSql = VELK_KIND_STATEMENT(
    "SELECT EXISTS (SELECT 1 FROM events WHERE kind_tag = ?1 AND correlation_id = ?2", ")");
// If no event has event_id ?3, the subquery yields NULL and `id < NULL` is never true, so no rows
// come back.
constexpr auto kCorrelatedBeforeSql = VELK_KIND_STATEMENT(
    "SELECT id, data, sequence FROM events WHERE kind_tag = ?1 AND correlation_id = ?2 AND id < "
    "(SELECT id FROM events WHERE event_id = ?3)",
    " ORDER BY id");

// The rows of one run on one stream: those of its correlation id (idx_events_correlation holds
// them among the run's rows on all its streams), then, one generation at a time, the rows after
// a row taken that it caused (idx_events_causation, which holds only rows with a cause, so an
// append without one costs it nothing; the unary plus keeps the planner from walking the
// stream's own index instead).
constexpr std::string_view kStreamOfRunSql =
    "WITH RECURSIVE taken(event_id, sequence) AS (\n"
    "  SELECT event_id, sequence FROM events INDEXED BY idx_events_correlation\n"
    "    WHERE correlation_id = ?2 AND stream_id = ?1\n"
    "  UNION\n"
    "  SELECT e.event_id, e.sequence FROM events e JOIN taken t ON e.causation_id = t.event_id\n"
    "    WHERE +e.stream_id = ?1 AND +e.sequence > t.sequence)\n"
    "SELECT id, data, sequence FROM events WHERE event_id IN (SELECT event_id FROM taken)\n"
    "  ORDER BY sequence";

// The rows of some kinds, found through idx_events_kind (the planner would rather walk the whole
// table in id order than sort a few rows, so the index is named) and put in id order here.
std::string read_kinds_sql(std::size_t tags) {
  // The text depends only on the tag count. No ORDER BY is used; read_kinds sorts the rows
  // instead.
  std::string text =
      "SELECT id, data, sequence FROM events INDEXED BY idx_events_kind WHERE kind_tag IN (";
  // For tags = 3 this appends "?1, ?2, ?3", which completes "kind_tag IN (?1, ?2, ?3)".
  for (std::size_t i = 1; i <= tags; ++i) text += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  text += ")";
  return text;
}

// Rebuilds an event from its stored text; the stored sequence column replaces the text's.
StoreResult<Event> parse_event(std::string_view data) {
  // A stored text that no longer parses is reported as a serialization error marked Corrupt.
  auto parsed = event_from_text(data);
  if (!parsed) {
    return std::unexpected(
        StoreError::serialization(std::move(parsed.error()), StoreError::Cause::Corrupt));
  }
  return std::move(*parsed);
}

// The events of the rows (id, data, sequence) that a bound statement gives, in its order.
StoreResult<std::vector<Event>> events_of_rows(sql::StatementUse& use) {
  // The statement must select id, data and sequence in that order. Both find_correlated_before and
  // read_stream_of_run rely on this.
  std::vector<Event> events;
  for (;;) {
    VELK_TRY_SQL(row, use->step());
    if (!row) break;
    VELK_TRY_SQL(rowid, use->column_u64(0));
    VELK_TRY_SQL(data, use->column_text(1));
    VELK_TRY_SQL(sequence, use->column_u64(2));
    auto event = parse_event(data);
    // The failure names the global id of the row that could not be read.
    if (!event) return std::unexpected(std::move(event.error()).with_unreadable_row(rowid));
    event->sequence = sequence;
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace

// This query selects no id, so a parse failure here carries no row id.
StoreResult<std::vector<Event>> SqliteEventStore::read_stream(std::string_view stream_id,
                                                              std::uint64_t from_seq) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    VELK_TRY_SQL(stmt, db_.cached(kReadStreamSql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, stream_id));
    VELK_TRY_SQL_VOID(use->bind_u64(2, from_seq));
    std::vector<Event> events;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(data, use->column_text(0));
      VELK_TRY_SQL(sequence, use->column_u64(1));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()));
      event->sequence = sequence;
      events.push_back(std::move(*event));
    }
    return events;
  });
}

// Same paging as read_all_with_ids, with the global ids dropped.
StoreResult<std::vector<Event>> SqliteEventStore::read_all(std::uint64_t from_global_seq,
                                                           std::uint64_t limit) {
  auto pairs = read_all_with_ids(from_global_seq, limit);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::vector<Event> events;
  events.reserve(pairs->size());
  for (auto& [id, event] : *pairs) events.push_back(std::move(event));
  return events;
}

StoreResult<std::vector<GlobalEvent>> SqliteEventStore::read_all_with_ids(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<GlobalEvent>> {
    VELK_TRY_SQL(stmt, db_.cached(kReadAllWithIdsSql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_u64(1, from_global_seq));
    VELK_TRY_SQL_VOID(use->bind_u64(2, limit));
    std::vector<GlobalEvent> events;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      // Only a failure after the id is known can name the row. A failure reading the id itself
      // comes back as a plain SQL error.
      VELK_TRY_SQL(id, use->column_u64(0));
      // From here on a failure belongs to this row: it names the row's global id.
      auto data = use->column_text(1);
      if (!data)
        return std::unexpected(to_store_error(std::move(data.error())).with_unreadable_row(id));
      auto sequence = use->column_u64(2);
      if (!sequence) {
        return std::unexpected(to_store_error(std::move(sequence.error())).with_unreadable_row(id));
      }
      auto event = parse_event(*data);
      if (!event) return std::unexpected(std::move(event.error()).with_unreadable_row(id));
      event->sequence = *sequence;
      events.emplace_back(id, std::move(*event));
    }
    return events;
  });
}

// Gives 0 for an empty store. Passed as from_global_seq to read_all_with_ids, it means "only
// events after this point".
StoreResult<std::uint64_t> SqliteEventStore::max_global_id() {
  return with_connection([&]() REQUIRES(mutex_) { return single_u64(db_, kMaxGlobalIdSql); });
}

StoreResult<std::uint64_t> SqliteEventStore::last_sequence(std::string_view stream_id) {
  return with_connection(
      [&]() REQUIRES(mutex_) { return single_u64(db_, kLastSequenceSql, stream_id); });
}

// With no kind_tag this counts every event of the stream; with one, only those of that kind.
StoreResult<std::uint64_t> SqliteEventStore::count(std::string_view stream_id,
                                                   std::optional<std::string_view> kind_tag) {
  return with_connection([&]() REQUIRES(mutex_) {
    return kind_tag ? single_u64(db_, kCountKindSql, stream_id, *kind_tag)
                    : single_u64(db_, kCountSql, stream_id);
  });
}

// Walks the stream in sequence order and returns how many events passed, which is 0 for an unknown
// stream. It stops with a broken_chain error at the first mismatch.
StoreResult<std::uint64_t> SqliteEventStore::verify_chain(std::string_view stream_id) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::uint64_t> {
    VELK_TRY_SQL(stmt, db_.cached(kVerifySql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, stream_id));
    // Starts empty, so the first event must have an empty prev_hash. That matches the '' that
    // next_sequence gives a new stream.
    std::string expected;
    std::uint64_t verified = 0;
    ChainHash computed;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(event_id, use->column_text(0));
      VELK_TRY_SQL(data, use->column_text(1));
      VELK_TRY_SQL(prev_hash, use->column_text(2));
      VELK_TRY_SQL(hash, use->column_text(3));
      // Catches a row whose link to its predecessor was altered, or a predecessor that was altered
      // or removed.
      if (prev_hash != expected) {
        return std::unexpected(StoreError::broken_chain(fmt::format(
            "Hash chain broken at event {}: prev_hash mismatch (expected '{}', got '{}')", event_id,
            expected, prev_hash)));
      }
      // `computed` is reused for every row. Its value depends only on this row's event_id, data
      // and prev_hash.
      compute_chain_hash_into(computed, event_id, data, prev_hash);
      if (view(computed) != hash) {
        return std::unexpected(StoreError::broken_chain(
            fmt::format("Hash chain broken at event {}: hash mismatch (computed '{}', stored '{}')",
                        event_id, view(computed), hash)));
      }
      // The stored hash equals the computed one at this point, and it becomes the link the next
      // row must carry.
      expected.assign(hash);
      ++verified;
    }
    return verified;
  });
}

StoreResult<std::vector<StreamCount>> SqliteEventStore::list_streams() {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<StreamCount>> {
    VELK_TRY_SQL(stmt, db_.cached(kListStreamsSql));
    sql::StatementUse use(*stmt);
    std::vector<StreamCount> streams;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(stream_id, use->column_text(0));
      VELK_TRY_SQL(count, use->column_u64(1));
      streams.emplace_back(std::string(stream_id), count);
    }
    return streams;
  });
}

// Only `data` is selected, so these events keep the sequence found in their stored text. A parse
// failure names no row.
StoreResult<std::vector<Event>> SqliteEventStore::find_unmatched(
    std::string_view kind_tag, std::string_view matching_kind_tag) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    VELK_TRY_SQL(stmt, db_.cached(kFindUnmatchedSql.for_kind(matching_kind_tag)));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, kind_tag));
    VELK_TRY_SQL_VOID(use->bind_text(2, matching_kind_tag));
    std::vector<Event> events;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(data, use->column_text(0));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()));
      events.push_back(std::move(*event));
    }
    return events;
  });
}

StoreResult<std::vector<Event>> SqliteEventStore::read_kinds(
    std::span<const std::string_view> kind_tags) {
  // An empty tag list returns at once; otherwise "IN ()" would be produced.
  if (kind_tags.empty()) return std::vector<Event>{};
  // The statement text is built before with_connection is entered.
  const std::string text = read_kinds_sql(kind_tags.size());
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    VELK_TRY_SQL(stmt, db_.cached(text));
    sql::StatementUse use(*stmt);
    for (std::size_t i = 0; i < kind_tags.size(); ++i)
      VELK_TRY_SQL_VOID(use->bind_text(static_cast<int>(i + 1), kind_tags[i]));
    std::vector<std::pair<std::uint64_t, Event>> rows;
    for (;;) {
      VELK_TRY_SQL(row, use->step());
      if (!row) break;
      VELK_TRY_SQL(id, use->column_u64(0));
      VELK_TRY_SQL(data, use->column_text(1));
      VELK_TRY_SQL(sequence, use->column_u64(2));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()).with_unreadable_row(id));
      event->sequence = sequence;
      rows.emplace_back(id, std::move(*event));
    }
    // Rows arrive in index order, not in log order. For example, rows A:5 and B:2 come back as 2
    // then 5.
    std::ranges::sort(rows, {}, &std::pair<std::uint64_t, Event>::first);
    std::vector<Event> events;
    events.reserve(rows.size());
    for (auto& [id, event] : rows) events.push_back(std::move(event));
    return events;
  });
}

// Returns the events of kind_tag that no event of closing_kind_tag closes, in global id order. An
// event is closed through its correlation id or, when it has none, through its own event_id. With
// `after` > 0, only events above that id are checked.
StoreResult<std::vector<GlobalEvent>> SqliteEventStore::find_open(std::string_view kind_tag,
                                                                  std::string_view closing_kind_tag,
                                                                  std::uint64_t after) {
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<GlobalEvent>> {
    std::vector<std::uint64_t> open_rows;
    // Candidates are gathered first and this statement ends with its block, before the
    // per-candidate EXISTS statements run on the same connection.
    if (after > 0) {
      // Only the few events above the bound are candidates: each key is looked up in the index,
      // wherever its closing event lies.
      std::vector<std::pair<std::uint64_t, std::string>> candidates;
      {
        VELK_TRY_SQL(stmt, db_.cached(kKindAboveSql));
        sql::StatementUse use(*stmt);
        VELK_TRY_SQL_VOID(use->bind_text(1, kind_tag));
        VELK_TRY_SQL_VOID(use->bind_u64(2, after));
        for (;;) {
          VELK_TRY_SQL(row, use->step());
          if (!row) break;
          VELK_TRY_SQL(rowid, use->column_u64(0));
          // COALESCE gives the key the closing event must carry: the correlation id, or the
          // event's own id when it has none.
          VELK_TRY_SQL(key, use->column_text(1));
          candidates.emplace_back(rowid, std::string(key));
        }
      }
      for (const auto& [rowid, key] : candidates) {
        auto closed =
            single_u64(db_, kHasCorrelatedSql.for_kind(closing_kind_tag), closing_kind_tag, key);
        if (!closed) return std::unexpected(std::move(closed.error()));
        if (*closed == 0) open_rows.push_back(rowid);
      }
    } else {
      {
        // Both lists come in the same order, so one pass over each finds the ids of the first
        // that the second lacks. The two statements run at once, in one read transaction.
        VELK_TRY_SQL(ids, db_.cached(kKindIdsSql.for_kind(kind_tag)));
        VELK_TRY_SQL(closing, db_.cached(kClosingIdsSql.for_kind(closing_kind_tag)));
        sql::StatementUse ids_use(*ids);
        sql::StatementUse closing_use(*closing);
        VELK_TRY_SQL_VOID(ids_use->bind_text(1, kind_tag));
        VELK_TRY_SQL_VOID(closing_use->bind_text(1, closing_kind_tag));
        std::string closing_id;
        bool closing_done = false;
        // Moves the closing cursor one row ahead. At the end it sets closing_done, and from then
        // on every remaining id counts as open.
        auto next_closing = [&]() -> StoreResult<void> {
          VELK_TRY_SQL(row, closing_use->step());
          if (!row) {
            closing_done = true;
            return {};
          }
          VELK_TRY_SQL(text, closing_use->column_text(0));
          closing_id.assign(text);
          return {};
        };
        if (auto r = next_closing(); !r) return std::unexpected(std::move(r.error()));
        for (;;) {
          VELK_TRY_SQL(row, ids_use->step());
          if (!row) break;
          VELK_TRY_SQL(id_text, ids_use->column_text(0));
          // Copied because the merge compares it against the closing cursor, which moves
          // independently.
          const std::string id(id_text);
          while (!closing_done && closing_id < id)
            if (auto r = next_closing(); !r) return std::unexpected(std::move(r.error()));
          // The closing cursor stays on the matching id, so a second event with the same
          // correlation id is skipped as well.
          if (!closing_done && closing_id == id) continue;
          // The row id is read only for ids found to be open.
          VELK_TRY_SQL(rowid, ids_use->column_u64(1));
          open_rows.push_back(rowid);
        }
      }
      // Events without a correlation id are not part of the merge, because kKindIdsSql excludes
      // NULL. They are checked here against their own event_id.
      VELK_TRY_SQL(stmt, db_.cached(kOpenWithoutIdSql.for_kind(closing_kind_tag)));
      sql::StatementUse use(*stmt);
      VELK_TRY_SQL_VOID(use->bind_text(1, kind_tag));
      VELK_TRY_SQL_VOID(use->bind_text(2, closing_kind_tag));
      for (;;) {
        VELK_TRY_SQL(row, use->step());
        if (!row) break;
        VELK_TRY_SQL(rowid, use->column_u64(0));
        open_rows.push_back(rowid);
      }
    }
    // The merge yields correlation id order, with the id-less rows appended after it, so
    // everything is sorted into global id order before loading. For example, [7, 3] plus [5]
    // becomes 3, 5, 7.
    std::ranges::sort(open_rows);
    std::vector<GlobalEvent> events;
    events.reserve(open_rows.size());
    // The cached statement is fetched once and used anew for each row id in the loop.
    VELK_TRY_SQL(stmt, db_.cached(kRowSql));
    for (std::uint64_t rowid : open_rows) {
      sql::StatementUse use(*stmt);
      VELK_TRY_SQL_VOID(use->bind_u64(1, rowid));
      VELK_TRY_SQL(row, use->step());
      // A row id that matches no row is skipped rather than failing the call.
      if (!row) continue;
      VELK_TRY_SQL(data, use->column_text(0));
      VELK_TRY_SQL(sequence, use->column_u64(1));
      auto event = parse_event(data);
      if (!event) return std::unexpected(std::move(event.error()).with_unreadable_row(rowid));
      event->sequence = sequence;
      events.emplace_back(rowid, std::move(*event));
    }
    return events;
  });
}

StoreResult<bool> SqliteEventStore::has_correlated(std::string_view kind_tag,
                                                   const util::Uuid& correlation_id) {
  // The uuid text is built before with_connection is entered and bound as the correlation id.
  const std::string id = correlation_id.to_string();
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<bool> {
    auto found = single_u64(db_, kHasCorrelatedSql.for_kind(kind_tag), kind_tag, id);
    if (!found) return std::unexpected(std::move(found.error()));
    return *found != 0;
  });
}

StoreResult<std::vector<Event>> SqliteEventStore::find_correlated_before(
    std::string_view kind_tag, const util::Uuid& correlation_id, const util::Uuid& before) {
  // Both uuids are turned into text here. `before` is matched against event_id, and only events
  // with a lower global id than that event are returned.
  const std::string id = correlation_id.to_string();
  const std::string before_id = before.to_string();
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    VELK_TRY_SQL(stmt, db_.cached(kCorrelatedBeforeSql.for_kind(kind_tag)));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, kind_tag));
    VELK_TRY_SQL_VOID(use->bind_text(2, id));
    VELK_TRY_SQL_VOID(use->bind_text(3, before_id));
    return events_of_rows(use);
  });
}

StoreResult<std::vector<Event>> SqliteEventStore::read_stream_of_run(
    std::string_view stream_id, const util::Uuid& correlation_id) {
  const std::string id = correlation_id.to_string();
  return with_connection([&]() REQUIRES(mutex_) -> StoreResult<std::vector<Event>> {
    // The recursive query starts from the run's rows on this stream and follows causation links
    // forward, staying on the stream and only moving to later sequences. Rows come back in
    // sequence order.
    VELK_TRY_SQL(stmt, db_.cached(kStreamOfRunSql));
    sql::StatementUse use(*stmt);
    VELK_TRY_SQL_VOID(use->bind_text(1, stream_id));
    VELK_TRY_SQL_VOID(use->bind_text(2, id));
    return events_of_rows(use);
  });
}

}  // namespace velk::events
