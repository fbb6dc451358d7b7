#pragma once
// One persistent shell: a long-lived shell process fed one command after another, so the
// working directory and variables set by one command are in force for the next. The shell runs
// a loop (session_loop) that runs the session's command files in turn, each once it is there
// (frame_command, named by a count the engine and the loop both keep), and prints an end marker
// with the command's exit status on standard output and a second end marker on standard error;
// the reader collects both streams up to their markers.
//
// What runs is decided by the files alone. The engine writes each command's file afresh, whole
// before its name appears, in a folder of the session that the shell's commands see read-only;
// the shell's standard input, a socket the engine writes into, carries wake-ups that mean
// nothing. Each command runs with /dev/null as its standard input and cannot reach the socket
// through /proc or /dev/fd nor write into it (ShellProtocol.CommandsCannotWriteIntoTheShellsInput).
// A job a command leaves running that reads the socket (bash keeps it on a descriptor of its own
// while a command runs) takes wake-ups at most: it learns nothing, and since every wait of the
// shell for a wake-up ends by itself after kShellWakeUpSlice, every later command runs as it was
// sent and at most that much later
// (ShellProtocol.JobsReadingTheShellsInputNeitherChangeNorHoldBackCommands,
// ShellProtocol.AJobReadingTheShellsInputCannotChangeTheNextCommand). The shell runs under a
// supervisor (util::ProcessSpec::supervised): when the session ends (a command's exit,
// terminate, the session dropped, the engine gone), the processes its commands started end with
// it (ShellProtocol.EverythingACommandStartedEndsWithTheSession,
// ShellProtocol.TerminateEndsTheShellAndItsGroup).
//
// A session started with read-only paths (store_confinement) runs where bash and everything
// it starts, root and approved commands included, can write, create, remove or replace nothing
// in them (ShellSandbox.TheStoresFilesAreOutOfEveryCommandsReach), while reading them as before;
// where the system allows no user and mount namespaces it starts without them and says why
// (ShellSession::unconfined), and its frame folder is then within its commands' reach too. Each
// process of a session holds at most kShellDataLimitBytes of data
// (ShellSandbox.AShellPastItsDataLimitEndsTheSession).

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/clock.hpp"
#include "util/fd_io.hpp"
#include "util/process.hpp"

namespace velk::runtime {

// The outcome of one command. Both texts are valid UTF-8 without trailing white space. A stream
// that produced more than kShellOutputKeptBytes keeps its first bytes followed by the mark
// "...\n[truncated at 65536 chars]", so a command that prints without end holds a bounded
// amount of memory (ShellProtocol.OutputIsBoundedWhateverTheCommandPrints).
struct ShellOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
  bool timed_out = false;  // set by the pool after a time limit

  friend bool operator==(const ShellOutput&, const ShellOutput&) = default;
};

inline constexpr std::size_t kShellOutputKeptBytes = 64 * 1024;

// "failed to spawn shell: {}", "failed to write to shell stdin: {}",
// "shell session died unexpectedly" (followed by ": " and the last line the shell wrote on
// standard error, when it wrote one), "command timed out after {}", "sentinel parse error: {}".
struct ShellSessionError {
  enum class Kind { SpawnFailed, WriteFailed, Died, TimedOut, SentinelParse };

  Kind kind = Kind::Died;
  std::string detail;  // SpawnFailed, WriteFailed: the system's text; SentinelParse; Died
  std::chrono::nanoseconds limit{};  // TimedOut

  static ShellSessionError spawn_failed(std::string os_error) {
    return {Kind::SpawnFailed, std::move(os_error), {}};
  }
  static ShellSessionError write_failed(std::string os_error) {
    return {Kind::WriteFailed, std::move(os_error), {}};
  }
  static ShellSessionError died(std::string last_words = {}) {
    return {Kind::Died, std::move(last_words), {}};
  }
  static ShellSessionError timed_out(std::chrono::nanoseconds limit) {
    return {Kind::TimedOut, {}, limit};
  }
  static ShellSessionError sentinel_parse(std::string text) {
    return {Kind::SentinelParse, std::move(text), {}};
  }

  std::string to_string() const;
  friend bool operator==(const ShellSessionError&, const ShellSessionError&) = default;
};

template <class T>
using ShellResult = std::expected<T, ShellSessionError>;

// The data (RLIMIT_DATA) each process of a session may hold: 2 GiB. A command past it has its
// allocation refused; a shell that cannot allocate ends, and with it the session.
inline constexpr std::uint64_t kShellDataLimitBytes = 2ull << 30;

// What a session's processes are held to: the paths they see read-only
// (util::ProcessSpec::read_only_paths), the folders they cannot rename or remove
// (util::ProcessSpec::pinned_paths), the files made before each session starts so that they can
// be bound read-only, and the data each process may hold (RLIMIT_DATA).
struct ShellConfinement {
  std::vector<std::filesystem::path> read_only;
  std::vector<std::filesystem::path> pinned;
  // Each made empty, with the owner and mode of `placeholders_like`, where nothing is at its
  // path when a session starts, and then seen read-only like `read_only`; one that cannot be
  // made is left out, as a missing path cannot be bound.
  std::vector<std::filesystem::path> placeholders;
  std::filesystem::path placeholders_like;
  std::uint64_t data_limit_bytes = kShellDataLimitBytes;
};

// What no shell command may change of the store: the project's `.velk/` folder as a whole; and,
// for a store file outside it, the file itself and, as placeholders, its `-wal`, `-shm` and
// `-journal` (each for the path as written and, through a link, where it leads) and the serve
// lock beside its real path, with every folder that leads to one of them pinned (from the
// project root down; outside the project, from the top) and every link on the way read-only,
// so that none of them can be moved from its path. An empty journal beside a store that holds
// pages is not hot: SQLite leaves it alone. The rest of each folder stays writable
// (ShellSandbox.TheStoresFilesAreOutOfEveryCommandsReach). Paths are resolved up to their last
// component; what does not exist, or lies within `.velk/`, is left out.
ShellConfinement store_confinement(const std::filesystem::path& project_root,
                                   const std::optional<std::filesystem::path>& store_file);

// A duration as the time-out message writes it: "30s", "1.5s", "250ms", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

// The arguments a shell is started with: "-i" when interactive; otherwise "--norc --noprofile"
// for bash and "-f" for zsh (named by the last component of the path), none for other shells.
std::vector<std::string> shell_arguments(std::string_view shell_path, bool interactive);

// The match prefix of a command's end markers: "__VELK_END_" + id + "__".
std::string end_marker_prefix(std::string_view command_id);

// The text the shell runs for one command: the command as one single-quoted word given to eval
// with standard input from /dev/null (so no command text, not a trailing backslash, comment,
// "&", open quote or heredoc, can reach past it). Each of `environment` (names of letters,
// digits and '_', values single-quoted) is assigned in front of eval: bash exports it to the
// command and what it starts, for this command alone
// (ShellProtocol.ACommandsEnvironmentReachesItAsWrittenAndOnlyIt).
using CommandEnvironment = std::vector<std::pair<std::string, std::string>>;
std::string frame_command(std::string_view command, const CommandEnvironment& environment = {});

// How long the shell waits for a wake-up before it looks at its frame folder again: the longest
// a job that takes wake-ups from the shell's input can hold a command back, and the pace at which
// an idle shell wakes. Every read of the shell's input ends after it, whoever reads (the
// socket's own read limit: ProcessTest.ASocketInputsReadsWaitAtMostItsLimit).
inline constexpr std::chrono::milliseconds kShellWakeUpSlice{100};

// The script a session's shell runs (its -c argument): it runs the files of `frame_folder` named
// 1, 2, 3, ... in turn, each once it is there, inside a function (so a `break`, `continue` or
// `return` of the command ends the command alone), then prints the two end markers, the first
// with the command's exit status. Between files it waits on standard input, which carries
// wake-ups alone. `bash_wait` (for bash) waits with read -t and ends the loop at end of input;
// other shells cannot tell end of input from the read limit and loop until they are ended.
std::string session_loop(std::string_view frame_folder, bool bash_wait);

// How long bash's parser may take over one command text before refused_by_parser gives up.
inline constexpr std::chrono::seconds kParseLimit{10};

// What a session would be left with by a text bash cannot read, answered without a session: under
// bash, `shell_path`'s own parser reads `command` first (-n: read, run nothing) in a process of its
// own, apart from every session and outside the command's time limit. A syntax error that bash
// finds only inside a substitution, as it runs the command, ends the shell even under eval, and
// with it the session's directory and variables; such a text gets bash's own message on standard
// error and its status (2), and never reaches a shell
// (ShellProtocol.BashsOwnParserAnswersATextItCannotRead,
// PoolFixture.ATextBashCannotParseNeverReachesTheShell). Nothing for a text that parses, and
// for any shell other than bash. Fails when the parser cannot be started or does not answer
// within kParseLimit.
ShellResult<std::optional<ShellOutput>> refused_by_parser(const std::string& shell_path,
                                                          std::string_view command,
                                                          util::Clock& clock,
                                                          util::Spawner& spawner);

// The exit-status text of an end marker as a signed 32-bit number: empty is 0; an optional sign
// and decimal digits, nothing else. The error is the text "bad exit code '{}': {}".
std::expected<std::int32_t, std::string> parse_exit_status(std::string_view text);

// One shell process with its three pipes. Owned by one holder at a time (the pool's map while
// idle, the running command while in use); not safe for concurrent use. Destroying a session
// closes its standard input and ends and reaps the shell together with everything it started.
class ShellSession {
 public:
  // Starts `shell_path` (looked up on PATH when it has no slash) with shell_arguments(), in
  // `working_dir`, with the engine's environment, a socket as standard input and pipes as
  // standard output and error, through `spawner`, held to `confinement`. `clock` dates
  // last_used and the write deadline and must outlive the session.
  static ShellResult<std::unique_ptr<ShellSession>> spawn(
      std::string key, std::string working_dir, const std::string& shell_path, bool interactive,
      util::Clock& clock = util::system_clock(), util::Spawner& spawner = util::system_spawner(),
      const ShellConfinement& confinement = {});
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;
  ~ShellSession();

  const std::string& key() const { return key_; }
  const std::string& working_dir() const { return working_dir_; }
  util::Clock::TimePoint last_used() const { return last_used_; }
  void set_last_used(util::Clock::TimePoint t) { last_used_ = t; }

  // Why a session started with read-only paths runs without them; empty when it has them.
  const std::string& unconfined() const { return child_.unconfined(); }

  // The shell's process id; absent once it has been reaped.
  std::optional<std::uint32_t> process_id() const;
  // Asks without blocking whether the shell is still running (reaping it when it has ended).
  bool is_running();

  // Hands the shell one command: `frame` (frame_command) becomes the session's next file,
  // which names `command_id` (letters, digits, '-' and '_', at most 128 bytes) for the markers,
  // then a wake-up goes to the shell's input. WriteFailed when the id is not such a name, the
  // file cannot be written, or the shell does not take the wake-up (closed input) or has not
  // taken it within 10 seconds on the session's clock; a command whose file was written but
  // whose wake-up failed ends the shell, so it never runs after its caller was told it failed.
  // The files go once the markers of their command, or of a later one, have been read.
  ShellResult<void> send(std::string_view command_id, std::string_view frame);

  // Reads both streams until the end markers of `command_id`. Returns the output, Died (end of
  // a stream, or the shell gone, before its marker; the shell is then ended and reaped, since
  // no later command could be read back from it) or SentinelParse; nullopt when `deadline`
  // passes on the session's clock or `stop` is requested first. After nullopt the text read so
  // far is kept and a further call for the same id goes on collecting it; a call for another id
  // starts afresh. Bytes read past a marker stay buffered for the next command.
  std::optional<ShellResult<ShellOutput>> read_until_sentinel(std::string_view command_id,
                                                              util::Clock::TimePoint deadline,
                                                              std::stop_token stop = {});

  // Kills the shell and everything it started without waiting. False when the shell has already
  // been reaped or the kill could not be asked for; callers have nothing to do about either.
  bool terminate();
  // Kills as above and waits until the shell has ended and is reaped.
  void terminate_and_wait();

 private:
  struct StreamState;
  struct FrameFolder;

  ShellSession(std::string key, std::string working_dir, util::Clock& clock,
               std::unique_ptr<FrameFolder> frames, util::Process child, util::UniqueFd in,
               util::UniqueFd out, util::UniqueFd err);
  // Reads what is available on the stream into its state; false at end of file or on error.
  bool pump(StreamState& stream);

  std::string key_;
  std::string working_dir_;
  util::Clock& clock_;
  util::Clock::TimePoint last_used_;
  std::unique_ptr<FrameFolder> frames_;  // outlives the shell: declared before it
  util::Process child_;
  std::optional<util::ExitStatus> exited_;  // set once the shell has been reaped
  util::UniqueFd stdin_;
  std::unique_ptr<StreamState> out_;
  std::unique_ptr<StreamState> err_;
  std::string collecting_id_;      // the command whose output the states hold
  std::uint64_t frames_sent_ = 0;  // the number of the last file handed to the shell
  // The files handed to the shell whose markers have not been read, by number, with their ids.
  std::deque<std::pair<std::uint64_t, std::string>> pending_;
};

}  // namespace velk::runtime
