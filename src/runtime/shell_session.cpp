#include "runtime/shell_session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>

#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace velk::runtime {
namespace {

constexpr std::string_view kMarkerPrefix = "__VELK_END_";
constexpr std::size_t kReadChunk = 8192;
// A line longer than this cannot be an end marker; its bytes go to the output as they come.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// How long a wait may block before it looks at the deadline, the stop token and the shell.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
constexpr auto kSendLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxIdBytes = 128;

std::string_view basename_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The number of bytes at the end of `bytes` that begin a character not yet complete; they wait
// for the next read before they are decoded.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

// One output stream of the shell: the bytes read but not yet consumed, and the text collected
// for the current command, kept to kShellOutputKeptBytes.
struct ShellSession::StreamState {
  util::UniqueFd fd;
  std::string buffer;  // raw bytes from the pipe; [consumed, size) not yet looked at
  std::size_t consumed = 0;
  bool spilling = false;  // the current line outgrew kMaxLineBytes and goes straight to text
  bool eof = false;

  std::string text;
  bool overflowed = false;
  bool marker_seen = false;
  std::string status;  // the rest of the marker line

  void reset_command() {
    text.clear();
    overflowed = false;
    marker_seen = false;
    status.clear();
  }

  void keep(std::string_view decoded) {
    if (overflowed) return;
    const std::size_t room = kShellOutputKeptBytes - text.size();
    if (decoded.size() <= room) {
      text += decoded;
      return;
    }
    text += util::cut_at_boundary(decoded, room);
    overflowed = true;
  }

  // Consumes complete lines until this stream's marker line; a partial line waits for more
  // bytes unless the stream has ended (then it counts as the last line).
  void scan(std::string_view prefix) {
    while (!marker_seen && consumed < buffer.size()) {
      const std::string_view rest = std::string_view(buffer).substr(consumed);
      const auto nl = rest.find('\n');
      if (nl == std::string_view::npos && !eof) {
        if (spilling || rest.size() > kMaxLineBytes) {
          const std::size_t take = rest.size() - incomplete_tail(rest);
          keep(util::to_utf8_lossy(rest.substr(0, take)));
          consumed += take;
          spilling = true;
        }
        break;
      }
      const std::size_t length = nl == std::string_view::npos ? rest.size() : nl + 1;
      const std::string line = util::to_utf8_lossy(rest.substr(0, length));
      consumed += length;
      if (!spilling) {
        const auto trimmed = util::trim_white_space(line);
        if (trimmed.starts_with(prefix)) {
          marker_seen = true;
          status = trimmed.substr(prefix.size());
          break;
        }
      }
      spilling = false;
      keep(line);
    }
    if (consumed == buffer.size()) {
      buffer.clear();
      consumed = 0;
    }
  }

  std::string finish() {
    std::string out(util::trim_white_space_end(text));
    if (overflowed) out = fmt::format("{}...\n[truncated at {} chars]", out, kShellOutputKeptBytes);
    reset_command();
    return out;
  }
};

// The session's folder for its commands' files, made afresh for each session and removed with
// it.
struct ShellSession::FrameFolder {
  std::filesystem::path path;

  explicit FrameFolder(std::filesystem::path p) : path(std::move(p)) {}
  FrameFolder(const FrameFolder&) = delete;
  FrameFolder& operator=(const FrameFolder&) = delete;
  ~FrameFolder() {
    std::error_code ignored;  // a folder already gone leaves nothing to do
    std::filesystem::remove_all(path, ignored);
  }

  std::filesystem::path frame(std::uint64_t number) const { return path / std::to_string(number); }
};

namespace {

bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end();
}

void add_unique(std::vector<std::filesystem::path>& paths, std::filesystem::path path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

// Gathers what store_confinement gives: `root` is the resolved project root.
struct StoreConfinementBuilder {
  std::filesystem::path root;
  std::filesystem::path velk;  // the resolved `.velk/`, empty when there is none
  ShellConfinement out;

  bool in_velk(const std::filesystem::path& path) const {
    return !velk.empty() && within(path, velk);
  }

  // Pins `folder` (absolute, lexically normal) and every folder on the way to it, but the top
  // and the folders above the project root; binds every link on the way as itself and keeps
  // where it leads in place the same way. Gives `folder` resolved, or nothing when a folder on
  // the way does not exist.
  std::optional<std::filesystem::path> pin_way(const std::filesystem::path& folder) {
    std::filesystem::path at = folder.root_path();
    for (const auto& part : folder.relative_path()) {
      if (part.empty()) continue;  // a trailing slash
      at /= part;
      std::error_code error;
      const auto status = std::filesystem::symlink_status(at, error);
      if (error) return std::nullopt;
      if (std::filesystem::is_symlink(status)) {
        if (!in_velk(at)) add_unique(out.read_only, at);
        auto real = std::filesystem::canonical(at, error);
        if (error || !pin_way(real)) return std::nullopt;
        at = std::move(real);
        continue;
      }
      if (!std::filesystem::is_directory(status)) return std::nullopt;
      if (in_velk(at) || (within(root, at) && at != root)) continue;
      add_unique(out.pinned, at);
    }
    return at;
  }

  // `path` with its folder resolved and kept in place (pin_way).
  std::optional<std::filesystem::path> keep_in_place(const std::filesystem::path& path) {
    auto folder = pin_way(path.parent_path());
    if (!folder) return std::nullopt;
    return *folder / path.filename();
  }

  // Binds `path` read-only where it exists, with its folders kept in place; a link is bound as
  // itself and so is where it leads. Gives `path` with its folder resolved.
  std::optional<std::filesystem::path> protect(const std::filesystem::path& path) {
    auto named = keep_in_place(path);
    std::error_code error;
    const auto status =
        named ? std::filesystem::symlink_status(*named, error) : std::filesystem::file_status{};
    if (!named || error || !std::filesystem::exists(status)) return std::nullopt;
    if (!in_velk(*named)) add_unique(out.read_only, *named);
    if (std::filesystem::is_symlink(status)) {
      const auto real = std::filesystem::canonical(*named, error);
      if (error || !protect(real)) return std::nullopt;
    }
    return named;
  }

  void placeholder(std::filesystem::path base, const char* suffix) {
    base += suffix;
    if (!in_velk(base)) add_unique(out.placeholders, std::move(base));
  }

  void protect_store(const std::filesystem::path& written) {
    auto named = protect(written);
    if (!named) return;
    std::error_code error;
    const auto real = std::filesystem::canonical(*named, error);
    if (error) return;
    const bool linked = real != *named;
    out.placeholders_like = real;
    for (const auto& base : linked ? std::vector{*named, real} : std::vector{real})
      for (const char* suffix : {"-wal", "-shm", "-journal"}) placeholder(base, suffix);
    placeholder(real, ".serve.lock");
  }
};

}  // namespace

ShellConfinement store_confinement(const std::filesystem::path& project_root,
                                   const std::optional<std::filesystem::path>& store_file) {
  std::error_code error;
  const auto root = std::filesystem::canonical(project_root, error);
  if (error) return {};
  StoreConfinementBuilder builder{.root = root, .velk = {}, .out = {}};
  // `.velk/` is read-only as a whole: velk's own folder, which no command needs to write.
  if (const auto velk = builder.protect(root / ".velk")) {
    builder.velk = std::filesystem::canonical(*velk, error);
    if (error) builder.velk.clear();
  }
  if (store_file) {
    // A store named through the project root as it was given is taken through the resolved root.
    auto written = std::filesystem::absolute(*store_file, error).lexically_normal();
    if (const auto inside = written.lexically_relative(project_root.lexically_normal());
        !inside.empty() && *inside.begin() != "..")
      written = root / inside;
    builder.protect_store(written);
  }
  // Ancestors first, so that each pin lands in the mount of the folder above it.
  auto& pinned = builder.out.pinned;
  std::stable_sort(pinned.begin(), pinned.end(), [](const auto& a, const auto& b) {
    return std::distance(a.begin(), a.end()) < std::distance(b.begin(), b.end());
  });
  return std::move(builder.out);
}

std::string ShellSessionError::to_string() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "failed to spawn shell: " + detail;
    case Kind::WriteFailed:
      return "failed to write to shell stdin: " + detail;
    case Kind::Died:
      return detail.empty() ? "shell session died unexpectedly"
                            : "shell session died unexpectedly: " + detail;
    case Kind::TimedOut:
      return "command timed out after " + format_duration(limit);
    case Kind::SentinelParse:
      return "sentinel parse error: " + detail;
  }
  return {};
}

std::string format_duration(std::chrono::nanoseconds d) {
  struct Unit {
    std::int64_t ns;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\xC2\xB5s"}};
  const std::int64_t total = d.count();
  for (const auto& unit : kUnits) {
    if (total < unit.ns) continue;
    std::string text = std::to_string(total / unit.ns);
    if (const std::int64_t frac = total % unit.ns; frac != 0) {
      std::string digits = std::to_string(frac);
      digits.insert(0, std::to_string(unit.ns).size() - 1 - digits.size(), '0');
      while (digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + unit.suffix;
  }
  return std::to_string(total) + "ns";
}

std::vector<std::string> shell_arguments(std::string_view shell_path, bool interactive) {
  if (interactive) return {"-i"};
  const auto name = basename_of(shell_path);
  if (name == "bash") return {"--norc", "--noprofile"};
  if (name == "zsh") return {"-f"};  // zsh's own switch for skipping its start-up files
  return {};
}

std::string end_marker_prefix(std::string_view command_id) {
  return fmt::format("{}{}__", kMarkerPrefix, command_id);
}

std::string frame_command(std::string_view command, const CommandEnvironment& environment) {
  // The command reaches the shell as one single-quoted word given to eval, so nothing in it (a
  // trailing backslash, an open quote or heredoc, a comment, a trailing "&") can reach past it;
  // eval then reads the text as the shell would have read it from its input, byte for byte. Its
  // standard input is /dev/null, never the shell's input.
  std::string assignments;
  for (const auto& [name, value] : environment)
    assignments += name + "=" + util::shell_single_quoted(value) + " ";
  return fmt::format("{}eval {} </dev/null\n", assignments, util::shell_single_quoted(command));
}

std::string session_loop(std::string_view frame_folder, bool bash_wait) {
  // What runs is decided by the folder alone: the shell runs its files in the order of their
  // numbers, counting as the engine counts, and the input carries wake-ups that mean nothing. A
  // job that shares the input can take a wake-up, even one bash's read -t has seen arrive and
  // not yet read; the input's own read limit then ends the wait as the time-out would, the
  // read's complaint goes nowhere, and the loop looks at the folder again. The markers are
  // printed here, after the function, where neither a failed expansion nor a `return` of the
  // command can skip them. Under bash, end of input ends the loop: a read that fails while the
  // input reads as ready is at its end, since the engine sends the next wake-up only once the
  // command before has ended. Other shells cannot tell end of input from the read limit and go
  // on until they are ended, which the session does as it closes their input.
  const std::string folder = util::shell_single_quoted(frame_folder);
  const std::string wait =
      bash_wait ? fmt::format(
                      "IFS= read -r -t {}.{:03} __velk_wake 2>/dev/null || [ $? -gt 128 ] || "
                      "! read -t 0 __velk_wake || break",
                      kShellWakeUpSlice.count() / 1000, kShellWakeUpSlice.count() % 1000)
                : std::string("IFS= read -r __velk_wake 2>/dev/null || :");
  return fmt::format(
      "__velk_n=0\n"
      "__velk_run() {{ . {0}/\"$__velk_n\"; }}\n"
      "while :; do if [ -f {0}/\"$((__velk_n + 1))\" ]; then __velk_n=$((__velk_n + 1)); "
      "__velk_run; printf '\\n{1}%s__%d\\n' \"$__velk_id\" \"$?\"; "
      "printf '\\n{1}%s__\\n' \"$__velk_id\" >&2; else {2}; fi; done\n",
      folder, kMarkerPrefix, wait);
}

namespace {

// Reads `fd` to its end, keeping at most kShellOutputKeptBytes; false when `deadline` came first.
bool read_to_end(int fd, std::string& text, util::Clock& clock, util::Clock::TimePoint deadline) {
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steady_now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (polled < 0 && errno != EINTR) return true;
    if (polled <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      const auto room = kShellOutputKeptBytes - std::min(kShellOutputKeptBytes, text.size());
      text.append(chunk, std::min(static_cast<std::size_t>(n), room));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return true;  // the end, or an error that ends the reading alike
  }
}

}  // namespace

ShellResult<std::optional<ShellOutput>> refused_by_parser(const std::string& shell_path,
                                                          std::string_view command,
                                                          util::Clock& clock,
                                                          util::Spawner& spawner) {
  if (basename_of(shell_path) != "bash") return std::nullopt;
  util::ProcessSpec spec;
  spec.argv = {shell_path, "--norc", "--noprofile", "-n"};
  spec.inherit_env = true;
  spec.stdout_mode = util::StdioMode::null;
  auto child = spawner.spawn(spec);
  if (!child) return std::unexpected(ShellSessionError::spawn_failed(child.error().message));
  const auto deadline =
      clock.steady_now() + std::chrono::duration_cast<util::Clock::Duration>(kParseLimit);
  {
    util::UniqueFd in = child->take_stdin();
    if (auto r = util::set_nonblocking(in.get()); !r)
      return std::unexpected(ShellSessionError::write_failed(r.error().message));
    // bash stops reading at the first fault it finds: a closed reader (EPIPE) is no failure.
    auto written = util::write_all(in.get(), std::string(command) + "\n", clock, deadline);
    if (!written && written.error().code != EPIPE)
      return std::unexpected(ShellSessionError::write_failed(written.error().message));
  }
  util::UniqueFd err = child->take_stderr();
  std::string message;
  const bool ended = read_to_end(err.get(), message, clock, deadline);
  const auto status =
      ended ? child->reap_within(std::chrono::duration_cast<util::Process::Duration>(kParseLimit))
            : std::nullopt;
  if (!status) return std::unexpected(ShellSessionError::timed_out(kParseLimit));
  if (status->success()) return std::nullopt;
  return ShellOutput{
      .stdout_text = "",
      .stderr_text = std::string(util::trim_white_space_end(util::to_utf8_lossy(message))),
      .exit_code = status->signal == 0 ? status->code : 128 + status->signal,
      .timed_out = false};
}

std::expected<std::int32_t, std::string> parse_exit_status(std::string_view text) {
  if (text.empty()) return 0;
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("bad exit code '{}': {}", text, why));
  };
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  // Digits are taken left to right; the first fault met decides the message.
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + (negative ? -(c - '0') : (c - '0'));
    if (value > std::numeric_limits<std::int32_t>::max()) {
      return fail("number too large to fit in target type");
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
      return fail("number too small to fit in target type");
    }
  }
  return static_cast<std::int32_t>(value);
}

namespace {

// Makes `file` empty, owned and moded as `like`, where nothing is at its path; true when
// something is there now. A file of SQLite's own that appears meanwhile is as good.
bool make_placeholder(const std::filesystem::path& file, const std::filesystem::path& like) {
  struct stat model {};
  if (::stat(like.c_str(), &model) != 0) return false;
  const mode_t mode = model.st_mode & 0777;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    struct stat seen {};
    return errno == EEXIST && ::lstat(file.c_str(), &seen) == 0;
  }
  // As SQLite makes its own files beside a store: the store's mode whatever the umask, and its
  // owner, so that the store's owner can open them after a run as root. Both best effort: a
  // file the change does not reach is still empty and still bound.
  if ((model.st_uid != ::geteuid() || model.st_gid != ::getegid()) &&
      ::fchown(fd, model.st_uid, model.st_gid) != 0) {}
  if (::fchmod(fd, mode) != 0) {}
  ::close(fd);
  return true;
}

}  // namespace

ShellResult<std::unique_ptr<ShellSession>> ShellSession::spawn(
    std::string key, std::string working_dir, const std::string& shell_path, bool interactive,
    util::Clock& clock, util::Spawner& spawner, const ShellConfinement& confinement) {
  std::error_code error;
  const auto temp = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(ShellSessionError::spawn_failed(error.message()));
  std::string pattern = (temp / "velk-shell-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(ShellSessionError::spawn_failed(util::os_error_text(errno)));
  auto frames = std::make_unique<FrameFolder>(std::filesystem::canonical(pattern, error));
  if (error) {
    frames = std::make_unique<FrameFolder>(pattern);  // removed on the way out
    return std::unexpected(ShellSessionError::spawn_failed(error.message()));
  }

  util::ProcessSpec spec;
  spec.argv.push_back(shell_path);
  for (auto& arg : shell_arguments(shell_path, interactive)) spec.argv.push_back(std::move(arg));
  spec.argv.push_back("-c");
  spec.argv.push_back(session_loop(frames->path.string(), basename_of(shell_path) == "bash"));
  spec.inherit_env = true;
  spec.cwd = working_dir;
  // Wake-ups come in on a socket, which no command can open again through /proc or /dev/fd nor
  // write into, and whose reads wait one slice at most, so a job that takes a wake-up can leave
  // the shell's wait blocked no longer than that; and the shell runs under a supervisor, so
  // whatever a command leaves running (in the background, after setsid or a double fork) ends
  // with the session however it ends.
  spec.stdin_mode = util::StdioMode::socket;
  spec.socket_read_limit = kShellWakeUpSlice;
  spec.supervised = true;
  spec.read_only_paths = confinement.read_only;
  for (const auto& file : confinement.placeholders)
    if (make_placeholder(file, confinement.placeholders_like)) spec.read_only_paths.push_back(file);
  spec.read_only_paths.push_back(frames->path);
  spec.pinned_paths = confinement.pinned;
  spec.data_limit_bytes = confinement.data_limit_bytes;
  auto child = spawner.spawn(spec);
  if (!child) return std::unexpected(ShellSessionError::spawn_failed(child.error().message));
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  for (const int fd : {in.get(), out.get(), err.get()}) {
    if (auto r = util::set_nonblocking(fd); !r) {
      return std::unexpected(ShellSessionError::spawn_failed(r.error().message));
    }
  }
  return std::unique_ptr<ShellSession>(
      new ShellSession(std::move(key), std::move(working_dir), clock, std::move(frames),
                       std::move(*child), std::move(in), std::move(out), std::move(err)));
}

ShellSession::ShellSession(std::string key, std::string working_dir, util::Clock& clock,
                           std::unique_ptr<FrameFolder> frames, util::Process child,
                           util::UniqueFd in, util::UniqueFd out, util::UniqueFd err)
    : key_(std::move(key)),
      working_dir_(std::move(working_dir)),
      clock_(clock),
      last_used_(clock.steady_now()),
      frames_(std::move(frames)),
      child_(std::move(child)),
      stdin_(std::move(in)),
      out_(std::make_unique<StreamState>()),
      err_(std::make_unique<StreamState>()) {
  out_->fd = std::move(out);
  err_->fd = std::move(err);
}

ShellSession::~ShellSession() {
  // An idle shell would end by itself on end of input; killing its group as well makes sure
  // nothing it started in the background lingers, and the wait reaps it.
  stdin_.reset();
  terminate_and_wait();
}

std::optional<std::uint32_t> ShellSession::process_id() const {
  if (exited_) return std::nullopt;
  return static_cast<std::uint32_t>(child_.pid());
}

bool ShellSession::is_running() {
  if (exited_) return false;
  exited_ = child_.try_wait();
  return !exited_;
}

ShellResult<void> ShellSession::send(std::string_view command_id, std::string_view frame) {
  if (!stdin_) return std::unexpected(ShellSessionError::write_failed("stdin is closed"));
  const bool plain = !command_id.empty() && command_id.size() <= kMaxIdBytes &&
                     std::all_of(command_id.begin(), command_id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                              (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
                     });
  if (!plain)
    return std::unexpected(ShellSessionError::write_failed("command id is not a plain name"));
  // The file is whole before its name appears: the shell never reads half of one. It names the
  // command for the markers, then holds the command.
  const std::uint64_t number = frames_sent_ + 1;
  const auto next = frames_->path / ".next";
  {
    util::UniqueFd file(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(ShellSessionError::write_failed(util::os_error_text(errno)));
    const std::string text = fmt::format("__velk_id={}\n{}", command_id, frame);
    auto written = util::write_all(file.get(), text, clock_, clock_.steady_now() + kSendLimit);
    if (!written) return std::unexpected(ShellSessionError::write_failed(written.error().message));
  }
  if (::rename(next.c_str(), frames_->frame(number).c_str()) != 0)
    return std::unexpected(ShellSessionError::write_failed(util::os_error_text(errno)));
  // From here on the shell may run the file, with or without the wake-up: the count moves on.
  frames_sent_ = number;
  pending_.emplace_back(number, command_id);
  auto woken = util::write_all(stdin_.get(), "\n", clock_, clock_.steady_now() + kSendLimit);
  if (!woken) {
    // A shell that has not taken its wake-ups for that long, or whose input is gone, would run
    // the command later than its caller has been told it failed: it ends here instead.
    terminate_and_wait();
    return std::unexpected(ShellSessionError::write_failed(woken.error().message));
  }
  return {};
}

bool ShellSession::pump(StreamState& stream) {
  char chunk[kReadChunk];
  while (true) {
    const ssize_t n = ::read(stream.fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      // One chunk per wake-up: the caller scans it before more is read, so the buffer stays
      // small however much the command prints.
      stream.buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      stream.eof = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    stream.eof = true;  // a read error ends the stream like end of file
    return false;
  }
}

std::optional<ShellResult<ShellOutput>> ShellSession::read_until_sentinel(
    std::string_view command_id, util::Clock::TimePoint deadline, std::stop_token stop) {
  if (collecting_id_ != command_id) {
    out_->reset_command();
    err_->reset_command();
    collecting_id_ = std::string(command_id);
  }
  const std::string prefix = end_marker_prefix(command_id);
  auto died = [&]() -> std::optional<ShellResult<ShellOutput>> {
    // A stream at its end can never carry a marker again: whatever is left of the shell (one
    // that is still exiting, or one whose command closed its output) is of no further use.
    // Its last words say why, when it had any (a shell past its data limit names the
    // allocation it could not make).
    terminate_and_wait();
    const std::string said(util::trim_white_space_end(err_->text));
    const auto line = said.rfind('\n');
    std::string last_words = line == std::string::npos ? said : said.substr(line + 1);
    out_->reset_command();
    err_->reset_command();
    collecting_id_.clear();
    return std::unexpected(ShellSessionError::died(std::move(last_words)));
  };

  while (true) {
    out_->scan(prefix);
    err_->scan(prefix);
    if (out_->marker_seen && err_->marker_seen) break;
    if ((!out_->marker_seen && out_->eof) || (!err_->marker_seen && err_->eof)) return died();
    if (stop.stop_requested() || clock_.steady_now() >= deadline) return std::nullopt;

    pollfd fds[2];
    StreamState* streams[2];
    nfds_t count = 0;
    for (StreamState* s : {out_.get(), err_.get()}) {
      if (s->marker_seen) continue;
      fds[count] = {s->fd.get(), POLLIN, 0};
      streams[count++] = s;
    }
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<util::Clock::Duration>(kPollSlice, deadline - clock_.steady_now()));
    const int ready =
        ::poll(fds, count, static_cast<int>(std::max<std::int64_t>(slice.count(), 0)));
    if (ready < 0 && errno != EINTR) return died();
    if (ready == 0) {
      // Nothing to read: a shell that has ended (while something it left behind keeps the pipes
      // open) will never print the markers.
      if (!is_running()) return died();
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) pump(*streams[i]);
    }
  }

  // The shell has read this command's file and every earlier one; best effort, as the folder
  // goes with the session.
  if (auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const auto& sent) { return sent.second == command_id; });
      it != pending_.end()) {
    for (auto done = pending_.begin(); done != std::next(it); ++done)
      ::unlink(frames_->frame(done->first).c_str());
    pending_.erase(pending_.begin(), std::next(it));
  }
  auto status = parse_exit_status(out_->status);
  ShellOutput output;
  output.stdout_text = out_->finish();
  output.stderr_text = err_->finish();
  collecting_id_.clear();
  if (!status) return std::unexpected(ShellSessionError::sentinel_parse(std::move(status.error())));
  output.exit_code = *status;
  return output;
}

bool ShellSession::terminate() {
  if (exited_) return false;
  // The supervisor kills the shell's group and everything that left it.
  return child_.kill_group(SIGKILL);
}

void ShellSession::terminate_and_wait() {
  if (exited_) return;
  child_.kill_group(SIGKILL);
  exited_ = child_.reap();
}

}  // namespace velk::runtime
