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
// A read that failed because of one particular stored row (its text is not a valid event, a
// column holds a value of the wrong kind) also names that row's global id. Rows never change
// once written, so such a failure repeats for as long as the row exists; the store watcher uses
// this to step over the row instead of retrying it for ever. The id is not part of the text.
class StoreError {
 public:
  enum class Kind { Connection, Serialization, BrokenChain };

  static StoreError connection(std::string text) {
    return StoreError(Kind::Connection, std::move(text));
  }
  static StoreError serialization(std::string text) {
    return StoreError(Kind::Serialization, std::move(text));
  }
  static StoreError broken_chain(std::string text) {
    return StoreError(Kind::BrokenChain, std::move(text));
  }

  Kind kind() const noexcept { return kind_; }
  bool is_connection() const noexcept { return kind_ == Kind::Connection; }
  bool is_serialization() const noexcept { return kind_ == Kind::Serialization; }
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
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.row_ == b.row_;
  }

 private:
  StoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::uint64_t> row_;
};

}  // namespace velk::events
