/*
 * Implements the observer's Terminal on curses. open_terminal starts a CursesTerminal, which
 * checks for a tty, saves the tty settings, opens a curses screen in raw, non-blocking keypad mode
 * and arms signal handlers that restore the screen if a signal ends the process. draw fills a
 * fresh Buffer each frame and writes only the cells that differ from the last frame; colours
 * become curses colour pairs created on first use. poll_event turns curses input into
 * TerminalEvents and folds ESC followed by a waiting key into that key with Alt. restore, called
 * from the destructor, undoes all of it, and the handlers share their data with it through
 * g_restore.
 */
#include "cli/observe/terminal.hpp"

#ifndef NCURSES_WIDECHAR
// Set before curses.h so that the wide-character API (wget_wch, cchar_t, setcchar) is declared.
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.hpp"

// curses.h and term.h define macros with common names; none is used below this point.
#undef lines
#undef columns

namespace velk::cli::observe {

// Maps one raw character to a Key: Enter, Tab, Esc and Backspace bytes get their codes, other
// control bytes become Control plus a character, and anything else is a plain character.
Key key_from_char(char32_t c) {
  switch (c) {
    case '\r':
      return Key::of(Key::Code::Enter);
    case '\t':
      return Key::of(Key::Code::Tab);
    case 0x1B:
      return Key::of(Key::Code::Esc);
    case 0x7F:
    case 0x08:
      return Key::of(Key::Code::Backspace);
    case 0x00:
      // NUL is what a terminal sends for Control+Space.
      return Key::character(' ', kControl);
    default:
      break;
  }
  // Control+letter arrives as bytes 1 to 26; for example 3 gives 'a' + 2 = 'c', the interrupt key
  // handle_key checks for. Tab (9) and CR (13) are caught above and never get here.
  if (c >= 1 && c <= 26) return Key::character(U'a' + (c - 1), kControl);
  // Bytes 28 to 31 map to Control+'4' through Control+'7'; for example 28 gives '4'.
  if (c >= 28 && c <= 31) return Key::character(U'4' + (c - 28), kControl);
  return Key::character(c);
}

namespace {

// What a signal handler needs to give the terminal back: plain data, written before the
// handlers are installed and read only by them.
struct SignalRestore {
  // The handler swaps this to false, so only the first signal writes the restore sequence.
  std::atomic<bool> armed{false};
  struct termios saved {};
  // Fixed storage, so the handler writes without allocating; a longer sequence is cut at 256
  // bytes.
  char sequence[256] = {};
  std::size_t length = 0;
};
SignalRestore g_restore;

constexpr int kRestoreSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
                                   SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Uses only tcsetattr and write, which may be called from a signal handler. The loop carries on
// after partial writes and gives up on an error or a zero-byte write.
extern "C" void restore_and_reraise(int sig) {
  if (g_restore.armed.exchange(false)) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_restore.saved);
    std::size_t done = 0;
    while (done < g_restore.length) {
      const ssize_t n = write(STDOUT_FILENO, g_restore.sequence + done, g_restore.length - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // The handler was installed with SA_RESETHAND: the signal now takes its default course.
  raise(sig);
}

// tigetstr returns null for an absent capability and (char*)-1 for a name that is not a string
// capability; both add nothing.
void append_capability(std::string& out, const char* name) {
  char* value = tigetstr(const_cast<char*>(name));
  if (value != nullptr && value != reinterpret_cast<char*>(-1)) out += value;
}

// Default is -1, which use_default_colors makes mean the terminal's own colour. An index past the
// palette folds: 8 becomes black and the rest keep their low three bits, so 12 becomes 4. RGB on a
// palette under 256 colours falls back to blue.
short curses_color(const Color& c) {
  switch (c.kind) {
    case Color::Kind::Default:
      return -1;
    case Color::Kind::Indexed:
      if (c.index < COLORS) return c.index;
      return c.index == 8 ? COLOR_BLACK : static_cast<short>(c.index & 7);
    case Color::Kind::Rgb:
      break;
  }
  if (COLORS < 256) return COLOR_BLUE;
  // The nearest entry of the 6x6x6 cube of the 256-colour palette.
  const auto level = [](int v) {
    static constexpr int kSteps[] = {0, 95, 135, 175, 215, 255};
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kSteps[i] - v) < std::abs(kSteps[best] - v)) best = i;
    }
    return best;
  };
  // Each channel takes the nearest cube step, and a tie keeps the lower step. For example (255,
  // 128, 0) gives steps 5, 2 and 0, so 16 + 180 + 12 + 0 = 208.
  return static_cast<short>(16 + 36 * level(c.r) + 6 * level(c.g) + level(c.b));
}

// The event of a key code that curses decoded (a function key, a resize, a mouse report).
TerminalEvent code_event(wint_t wch) {
  TerminalEvent event;
  event.kind = TerminalEvent::Kind::Key;
  switch (wch) {
    case KEY_RESIZE:
      event.kind = TerminalEvent::Kind::Resize;
      break;
    case KEY_MOUSE:
      event.kind = TerminalEvent::Kind::Other;
      break;
    case KEY_UP:
      event.key = Key::of(Key::Code::Up);
      break;
    case KEY_DOWN:
      event.key = Key::of(Key::Code::Down);
      break;
    case KEY_LEFT:
      event.key = Key::of(Key::Code::Left);
      break;
    case KEY_RIGHT:
      event.key = Key::of(Key::Code::Right);
      break;
    case KEY_HOME:
      event.key = Key::of(Key::Code::Home);
      break;
    case KEY_END:
      event.key = Key::of(Key::Code::End);
      break;
    case KEY_PPAGE:
      event.key = Key::of(Key::Code::PageUp);
      break;
    case KEY_NPAGE:
      event.key = Key::of(Key::Code::PageDown);
      break;
    case KEY_DC:
      event.key = Key::of(Key::Code::Delete);
      break;
    case KEY_IC:
      event.key = Key::of(Key::Code::Insert);
      break;
    case KEY_BACKSPACE:
      event.key = Key::of(Key::Code::Backspace);
      break;
    case KEY_BTAB:
      event.key = Key::of(Key::Code::BackTab, kShift);
      break;
    case KEY_ENTER:
      event.key = Key::of(Key::Code::Enter);
      break;
    default:
      // Every function key F0 to F63 gives the same Function code, without its number.
      event.key = (wch >= KEY_F0 && wch <= KEY_F(63)) ? Key::of(Key::Code::Function)
                                                      : Key::of(Key::Code::Other);
      break;
  }
  return event;
}

class CursesTerminal final : public Terminal {
 public:
  CursesTerminal() = default;
  ~CursesTerminal() override { restore(); }

  // The tty settings are saved before curses changes them, because restore and the signal handler
  // put exactly these back.
  std::expected<void, std::string> start() {
    // Piped or redirected streams cannot show the screen nor take keys.
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1)
      return std::unexpected(std::string("velk observe needs an interactive terminal"));
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
      return std::unexpected(fmt::format("failed to enable raw mode: {}", std::strerror(errno)));
    }
    have_saved_ = true;
    // A non-UTF-8 codeset switches only LC_CTYPE to C.UTF-8, so the wide-character calls decode
    // and encode UTF-8.
    if (std::string_view(nl_langinfo(CODESET)) != "UTF-8") {
      std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    // newterm returns null when TERM names no known terminal, which the error below reports.
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
      const char* term = std::getenv("TERM");
      return std::unexpected(fmt::format("failed to create terminal: unknown terminal type '{}'",
                                         term != nullptr ? term : ""));
    }
    set_term(screen_);
    if (raw() == ERR || noecho() == ERR || nonl() == ERR || keypad(stdscr, TRUE) == ERR ||
        nodelay(stdscr, TRUE) == ERR) {
      // Undoes the screen and the saved settings already set up, so a failed start leaves the tty
      // as it was.
      restore();
      return std::unexpected(std::string("failed to enable raw mode: the terminal refused it"));
    }
    // Curses waits this many milliseconds after ESC for the rest of a key sequence; a short wait
    // keeps a lone Esc quick.
    set_escdelay(25);
    curs_set(0);
    if (has_colors()) {
      start_color();
      use_default_colors();
    }
    // Armed last, once everything restore undoes is in place.
    arm_signal_restore();
    return {};
  }

  std::expected<void, std::string> draw(const std::function<void(Buffer&)>& fill) override {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) {
      return std::unexpected(
          fmt::format("cannot read the terminal size: {}", std::strerror(errno)));
    }
    // After a resize, curses is resized and the last frame dropped, so every cell of the next
    // frame is written.
    if (ws.ws_row != LINES || ws.ws_col != COLS) {
      resize_term(ws.ws_row, ws.ws_col);
      previous_.reset();
    }
    Buffer buf(Rect{0, 0, static_cast<std::uint16_t>(COLS), static_cast<std::uint16_t>(LINES)});
    fill(buf);
    const Rect area = buf.area();
    const bool same_size = previous_ && previous_->area() == area;
    for (std::uint16_t y = 0; y < area.height; ++y) {
      for (std::uint16_t x = 0; x < area.width; ++x) {
        const Cell& cell = buf.at(x, y);
        if (cell.symbol.empty()) continue;  // the right half of a wide character
        // Unchanged cells are skipped, but only against a frame of the same size.
        if (same_size && previous_->at(x, y) == cell) continue;
        put(y, x, cell);
      }
    }
    if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) {
      return std::unexpected(std::string("cannot write to the terminal"));
    }
    // Kept as the base for the next frame's comparison.
    previous_.emplace(std::move(buf));
    return {};
  }

  std::expected<std::optional<TerminalEvent>, std::string> poll_event() override {
    wint_t wch = 0;
    const int got = wget_wch(stdscr, &wch);
    // With nodelay set, ERR means no input is waiting, so it is an empty event, not a failure.
    if (got == ERR) return std::optional<TerminalEvent>{};
    TerminalEvent event;
    if (got == KEY_CODE_YES) return std::optional<TerminalEvent>{code_event(wch)};
    // Alt+key arrives as ESC followed at once by the key: what is already waiting after an
    // ESC is that key with Alt, never an Esc of its own. A resize or mouse report waits for
    // the next poll.
    if (wch == 0x1B) {
      wint_t next = 0;
      const int more = wget_wch(stdscr, &next);
      if (more == OK) {
        Key key = key_from_char(static_cast<char32_t>(next));
        key.modifiers |= kAlt;
        return std::optional<TerminalEvent>{
            TerminalEvent{.kind = TerminalEvent::Kind::Key, .key = key}};
      }
      if (more == KEY_CODE_YES) {
        TerminalEvent alt = code_event(next);
        if (alt.kind == TerminalEvent::Kind::Key) {
          alt.key.modifiers |= kAlt;
          return std::optional<TerminalEvent>{alt};
        }
        // A decoded non-key code (a resize or a mouse report) is pushed back for the next poll,
        // and the ESC itself falls through as a plain Esc.
        ungetch(static_cast<int>(next));
      }
    }
    event.kind = TerminalEvent::Kind::Key;
    event.key = key_from_char(static_cast<char32_t>(wch));
    return std::optional<TerminalEvent>{event};
  }

  int input_fd() const override { return STDIN_FILENO; }

 private:
  // Decodes up to CCHARW_MAX code points of the cell's UTF-8 symbol; the zeroed array keeps the
  // text terminated.
  void put(int y, int x, const Cell& cell) {
    wchar_t text[CCHARW_MAX + 1] = {};
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < cell.symbol.size() && n < CCHARW_MAX) {
      text[n++] = static_cast<wchar_t>(util::decode_utf8(cell.symbol, pos));
    }
    attr_t attrs = A_NORMAL;
    if (cell.modifiers & kBold) attrs |= A_BOLD;
    if (cell.modifiers & kItalic) attrs |= A_ITALIC;
    if (cell.modifiers & kReversed) attrs |= A_REVERSE;
    if (cell.fg == colors::dark_gray && COLORS < 16) attrs |= A_BOLD;
    cchar_t cc{};
    setcchar(&cc, text, attrs, pair_for(cell.fg, cell.bg), nullptr);
    mvwadd_wch(stdscr, y, x, &cc);  // the bottom-right cell reports ERR yet is written
  }

  // Pair 0 is curses' default pair. Each new (fg, bg) takes the next number from 1 and is cached,
  // and once COLOR_PAIRS is reached pair 0 is used instead; with COLOR_PAIRS 64, pairs 1 to 63 are
  // handed out.
  short pair_for(const Color& fg, const Color& bg) {
    if (!has_colors()) return 0;
    const auto key = std::pair(curses_color(fg), curses_color(bg));
    if (key.first == -1 && key.second == -1) return 0;
    if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
    if (static_cast<int>(pairs_.size()) + 1 >= COLOR_PAIRS) return 0;
    const auto pair = static_cast<short>(pairs_.size() + 1);
    init_pair(pair, key.first, key.second);
    pairs_.emplace(key, pair);
    return pair;
  }

  // The restore sequence (reset attributes, show the cursor, leave the alternate screen) is built
  // from terminfo now, because the handler cannot query terminfo. SA_RESETHAND makes the re-raised
  // signal take its default action, and SA_NODEFER lets that raise be delivered inside the
  // handler.
  void arm_signal_restore() {
    std::string sequence;
    append_capability(sequence, "sgr0");
    append_capability(sequence, "cnorm");
    append_capability(sequence, "rmcup");
    g_restore.saved = saved_;
    g_restore.length = std::min(sequence.size(), sizeof g_restore.sequence);
    std::memcpy(g_restore.sequence, sequence.data(), g_restore.length);
    // Set only after the saved settings and the sequence are in place, so a handler never sees
    // them half-written.
    g_restore.armed = true;
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      sigaction(kRestoreSignals[i], &action, &previous_actions_[i]);
    }
    handlers_installed_ = true;
  }

  // Raw mode off, the alternate screen left, the cursor shown; the process's signal handlers as
  // they were. Safe to call more than once.
  void restore() {
    // Disarmed first, so a signal that arrives during teardown does not write the restore sequence
    // over curses' own cleanup.
    g_restore.armed = false;
    if (handlers_installed_) {
      for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
        sigaction(kRestoreSignals[i], &previous_actions_[i], nullptr);
      }
      handlers_installed_ = false;
    }
    if (screen_ != nullptr) {
      curs_set(1);
      endwin();
      delscreen(screen_);
      screen_ = nullptr;
    }
    if (have_saved_) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
      have_saved_ = false;
    }
    std::fflush(stdout);
  }

  struct termios saved_ {};
  bool have_saved_ = false;
  SCREEN* screen_ = nullptr;
  std::optional<Buffer> previous_;
  std::map<std::pair<short, short>, short> pairs_;
  // Indexed like kRestoreSignals, so restore can give each signal back its earlier action.
  struct sigaction previous_actions_[std::size(kRestoreSignals)]{};
  bool handlers_installed_ = false;
};

}  // namespace

// If start fails, the terminal is destroyed here, and its destructor undoes whatever start had
// already done.
std::expected<std::unique_ptr<Terminal>, std::string> open_terminal() {
  auto terminal = std::make_unique<CursesTerminal>();
  if (auto started = terminal->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<Terminal>(std::move(terminal));
}

}  // namespace velk::cli::observe
