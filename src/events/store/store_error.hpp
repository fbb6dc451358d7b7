#pragma once
// The error of the event store and of the bus.

#include <cstdint>
#include <optional>
#include <string>

namespace velk::events {

// One of three kinds, each carrying one text: a connection error (the file, SQLite, an
// unavailable backend), a serialization error (an event that cannot be written as JSON, a stored
// text that is not a valid event) or a broken hash chain. Shown as "connection error: {}",
// "serialization error: {}" or "broken chain: {}".
//
// The kind decides only the shown form. What a caller decides on is the cause: whether the store
// was busy, full, damaged, refused the event, and so on
// (StoreErrorCause.EachFailureCarriesItsCause). The text is for people; no caller reads it to
// decide.
//
// A read that failed because of one particular stored row (its text is not a valid event, a
// column holds a value of the wrong kind) also names that row's global id. Rows never change
// once written, so such a failure repeats for as long as the row exists; the store watcher uses
// this to step over the row instead of retrying it for ever. The id is not part of the text.
class StoreError {
 public:
  enum class Kind { Connection, Serialization, BrokenChain };

  // Why the operation failed, as far as the store can tell.
  enum class Cause {
    Other,        // none of those below (memory exhausted, a bad argument, a fault of SQLite)
    Busy,         // another writer held the file for longer than the store waits: may pass later
    Full,         // the disk or the file system is full
    Io,           // the operating system failed a read, write or flush of the file
    Corrupt,      // the file is damaged or not a store, a row is unreadable, a chain is broken
    ReadOnly,     // the file or its folder cannot be written (an append through a reading store)
    CannotOpen,   // the file cannot be opened or created
    Duplicate,    // an event with the same id is already stored
    Closed,       // the store refuses the event by its own rule (the run it belongs to is closed)
    Decided,      // a decision on the same approval id is already stored: the first one stands
    Withdrawn,    // a channel's decision on an approval no step of this process waits for any
                  // more (refused by the bus before the store sees it)
    Unavailable,  // the selected backend is not available
  };

  static StoreError connection(std::string text, Cause cause = Cause::Other) {
    return StoreError(Kind::Connection, cause, std::move(text));
  }
  static StoreError serialization(std::string text, Cause cause = Cause::Other) {
    return StoreError(Kind::Serialization, cause, std::move(text));
  }
  static StoreError broken_chain(std::string text) {
    return StoreError(Kind::BrokenChain, Cause::Corrupt, std::move(text));
  }

  Kind kind() const noexcept { return kind_; }
  bool is_connection() const noexcept { return kind_ == Kind::Connection; }
  bool is_serialization() const noexcept { return kind_ == Kind::Serialization; }
  Cause cause() const noexcept { return cause_; }
  // A failure that may pass when the same operation is tried again later (the file was busy).
  bool is_transient() const noexcept { return cause_ == Cause::Busy; }
  // The carried text, without prefix.
  const std::string& text() const noexcept { return text_; }
  // The shown form: the prefix of the kind followed by the carried text.
  std::string to_string() const {
    switch (kind_) {
      case Kind::Connection:
        return "connection error: " + text_;
      case Kind::Serialization:
        return "serialization error: " + text_;
      case Kind::BrokenChain:
        break;
    }
    return "broken chain: " + text_;
  }

  // The global id of the stored row that cannot be read, when the failure belongs to one row.
  std::optional<std::uint64_t> unreadable_row() const noexcept { return row_; }
  StoreError&& with_unreadable_row(std::uint64_t global_id) && {
    row_ = global_id;
    return std::move(*this);
  }

  friend bool operator==(const StoreError& a, const StoreError& b) {
    return a.kind_ == b.kind_ && a.cause_ == b.cause_ && a.text_ == b.text_ && a.row_ == b.row_;
  }

 private:
  StoreError(Kind kind, Cause cause, std::string text)
      : kind_(kind), cause_(cause), text_(std::move(text)) {}

  Kind kind_;
  Cause cause_;
  std::string text_;
  std::optional<std::uint64_t> row_;
};

}  // namespace velk::events
