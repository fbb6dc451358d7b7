#pragma once
// The observer's terminal: keys as the loop sees them, and the one seam through which the loop
// draws frames and reads input. The ncursesw implementation takes the terminal over (raw mode,
// alternate screen, hidden cursor) and gives it back when it is destroyed, and from a crash or
// termination signal, which restores the saved terminal modes before the signal takes its
// default course (tests/cli/observe/tmux_observe.sh kills the observer with SIGSEGV).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/observe/cells.hpp"

namespace velk::cli::observe {

enum KeyModifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4 };

struct Key {
  enum class Code : std::uint8_t {
    Char,
    Enter,
    Esc,
    Tab,
    BackTab,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Delete,
    Insert,
    Backspace,
    Function,
    Other,
  };
  Code code = Code::Other;
  char32_t ch = 0;  // for Char
  std::uint8_t modifiers = 0;

  static Key character(char32_t c, std::uint8_t mods = 0) { return Key{Code::Char, c, mods}; }
  static Key of(Code code, std::uint8_t mods = 0) { return Key{code, 0, mods}; }
  bool operator==(const Key&) const = default;
};

struct TerminalEvent {
  enum class Kind : std::uint8_t { Key, Resize, Other };
  Kind kind = Kind::Other;
  Key key;
};

// A control byte read from a terminal in raw mode, as a key: CR and LF are Enter, HT is Tab,
// ESC is Esc, DEL and BS are Backspace, the other C0 bytes are Ctrl with their letter (Ctrl+C
// is 'c' with Control). Any other character is itself without modifiers.
Key key_from_char(char32_t c);

// What the loop needs of a terminal. Used from one thread.
class Terminal {
 public:
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  virtual ~Terminal() = default;

  // Draws one whole frame at the terminal's current size: `fill` draws into a blank buffer of
  // that size, and the cells are written out. An error is the cause's text.
  virtual std::expected<void, std::string> draw(const std::function<void(Buffer&)>& fill) = 0;
  // The next event already read or readable without waiting; none when there is none. An
  // error is the cause's text.
  virtual std::expected<std::optional<TerminalEvent>, std::string> poll_event() = 0;
  // The descriptor that becomes readable when input arrives.
  virtual int input_fd() const = 0;
};

// Takes the terminal on standard input and output over. Errors carry the texts "velk observe
// needs an interactive terminal" (a stream is no terminal),
// "failed to enable raw mode: {}", "failed to enter alternate screen: {}" and
// "failed to create terminal: {}"; a failed start leaves the terminal as it found it.
std::expected<std::unique_ptr<Terminal>, std::string> open_terminal();

}  // namespace velk::cli::observe
