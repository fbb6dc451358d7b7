#pragma once
// How the programs that the command reading follows are written: the options of wrappers and
// launchers that take a value, the programs that run a script given as an option, and the lists
// of names the reading looks words up in (shells, builtins that run text, variables read as
// code): tables, and the look-ups over them.

#include <algorithm>
#include <array>
#include <string_view>

namespace velk::policy::detail {

inline constexpr std::size_t kNone = std::string_view::npos;

// Whether `word` is one of the space-separated words of `list`.
inline bool listed(std::string_view list, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t pos = 0; pos <= list.size();) {
    std::size_t end = list.find(' ', pos);
    if (end == kNone) end = list.size();
    if (list.substr(pos, end - pos) == word) return true;
    pos = end + 1;
  }
  return false;
}

// How a command that runs another command is written: the short and long options that take a
// value (the next word, or attached as in -uroot and --user=root), and how many words after its
// options are not yet the command (timeout's duration, chroot's new root).
//
// A long option its table does not name may still take the next word: the command is then read
// from there too. Where the program's short options differ between its subcommands
// (`short_options_unknown`), a letter not named as taking a value may take one as well.
struct WrapperSyntax {
  std::string_view name;
  std::string_view letters_with_value;
  std::string_view long_with_value;
  int operands;
  bool short_options_unknown = false;
};

inline constexpr std::array kWrappers = {
    WrapperSyntax{"env", "uCS", "--unset --chdir --split-string", 0},
    WrapperSyntax{"sudo", "ugpCDrtTUR",
                  "--user --group --prompt --close-from --chdir --role --type --command-timeout "
                  "--other-user --chroot --host",
                  0},
    WrapperSyntax{"doas", "uC", "", 0},
    WrapperSyntax{"pkexec", "", "--user", 0},
    WrapperSyntax{"timeout", "ks", "--kill-after --signal", 1},
    WrapperSyntax{"nice", "n", "--adjustment", 0},
    WrapperSyntax{"ionice", "cnp", "--class --classdata --pid", 0},
    WrapperSyntax{"nohup", "", "", 0},
    WrapperSyntax{"command", "", "", 0},
    WrapperSyntax{"builtin", "", "", 0},
    WrapperSyntax{"exec", "a", "", 0},
    WrapperSyntax{"time", "fo", "--format --output", 0},
    WrapperSyntax{"stdbuf", "ioe", "--input --output --error", 0},
    WrapperSyntax{"setsid", "", "", 0},
    WrapperSyntax{"chroot", "", "--userspec --groups", 1},
    WrapperSyntax{"unshare", "SGRw",
                  "--setuid --setgid --root --wd --propagation --setgroups --monotonic --boottime "
                  "--map-user --map-group --map-users --map-groups",
                  0},
    WrapperSyntax{"chrt", "TPD", "--sched-runtime --sched-period --sched-deadline", 1},
    WrapperSyntax{"taskset", "", "", 1},
    WrapperSyntax{"busybox", "", "", 0},
    WrapperSyntax{"fakeroot", "lis", "--lib --faked", 0},
    WrapperSyntax{"eatmydata", "", "", 0},
    WrapperSyntax{"nocache", "", "", 0},
    WrapperSyntax{"unbuffer", "", "", 0},
    WrapperSyntax{"flock", "wE", "--timeout --wait --conflict-exit-code", 1},
    WrapperSyntax{"setarch", "", "--uname-2.6", 1},
    WrapperSyntax{"linux32", "", "", 0},
    WrapperSyntax{"linux64", "", "", 0},
    WrapperSyntax{"i386", "", "", 0},
    WrapperSyntax{"x86_64", "", "", 0},
    WrapperSyntax{"valgrind", "", "", 0},  // its own options are all --name=value
    WrapperSyntax{"dbus-run-session", "", "--config-file --dbus-daemon", 0},
    WrapperSyntax{"nsenter", "tSGe", "--target --setuid --setgid --env", 0},
    WrapperSyntax{"strace", "abeEIoOpPsSuUX",
                  "--attach --env --output --user --trace --signal --string-limit --trace-path "
                  "--columns --summary-sort-by --overhead --interruptible --inject --fault "
                  "--status --const-print-style --output-separately --decode-pids --syscall-limit",
                  0},
    WrapperSyntax{"ltrace", "aeEfFlnoPpsuxXAD", "--output --library", 0},
    WrapperSyntax{"prlimit", "p", "--pid", 0},
    WrapperSyntax{"numactl", "CiNmpP",
                  "--physcpubind --interleave --cpunodebind --membind --preferred", 0},
    WrapperSyntax{"setpriv", "",
                  "--ruid --euid --rgid --egid --reuid --regid --groups --inh-caps --ambient-caps "
                  "--bounding-set --securebits --pdeathsig --selinux-label --apparmor-profile "
                  "--landlock-access --landlock-rule",
                  0},
    WrapperSyntax{"runcon", "urtl", "--user --role --type --range", 0},
    WrapperSyntax{"chronic", "", "", 0},
    WrapperSyntax{"ifne", "", "", 0},
    WrapperSyntax{"logsave", "", "", 1},
    WrapperSyntax{"catchsegv", "", "", 0},
    WrapperSyntax{"torsocks", "uapP", "--user --pass --address --port", 0},
    WrapperSyntax{"proxychains", "f", "", 0},
    WrapperSyntax{"proxychains4", "f", "", 0},
    WrapperSyntax{"xvfb-run", "nslfe", "--server-num --server-args --auth-file --error-file", 0},
    WrapperSyntax{"firejail", "", "", 0},
    WrapperSyntax{"systemd-run", "upEM", "--unit --property --setenv --machine --uid --gid", 0},
    WrapperSyntax{"cgexec", "g", "", 0},
    WrapperSyntax{"sg", "", "", 1},
    WrapperSyntax{"caffeinate", "t", "", 0},
    WrapperSyntax{"cpulimit", "lp", "--limit --pid", 0},
    WrapperSyntax{"trickle", "udwtlLn", "", 0},
    WrapperSyntax{"ssh-agent", "aEPt", "", 0},
    WrapperSyntax{"sshpass", "pfde", "", 0},
    WrapperSyntax{"gosu", "", "", 1},
    WrapperSyntax{"su-exec", "", "", 1},
    WrapperSyntax{"setuidgid", "", "", 1},
    WrapperSyntax{"faketime", "f", "", 1},
    WrapperSyntax{"dbus-launch", "", "--config-file", 0},
    WrapperSyntax{"systemd-inhibit", "", "--what --who --why --mode", 0},
    WrapperSyntax{"aa-exec", "pn", "--profile --namespace", 0},
    WrapperSyntax{"choom", "np", "--adjust --pid", 0},
    // perf stat, record, trace ...: the subcommand, then options that differ between them.
    WrapperSyntax{"perf", "eopt", "--event --output --pid --tid", 1, true},
    // The dynamic loader runs the program named after its options.
    WrapperSyntax{"ld.so", "",
                  "--library-path --inhibit-rpath --audit --preload --argv0 --glibc-hwcaps-prefix "
                  "--glibc-hwcaps-mask",
                  0},
};

// A loader's file name: ld-linux-x86-64.so.2, ld-linux.so.2, ld64.so.2, ld.so, ld-musl-*.so.1.
inline bool is_dynamic_loader(std::string_view name) {
  return (name.starts_with("ld-") || name.starts_with("ld.") || name.starts_with("ld64.")) &&
         name.find(".so") != std::string_view::npos;
}

// Programs that run a command line given as the value of an option (flock -c, script -c, sg -c),
// through a shell; their other words are read as usual.
struct ScriptOption {
  std::string_view name;
  std::string_view letters_with_value;  // the script's letter included
  std::string_view long_with_value;
  bool stdin_without_script;  // without the option it runs a shell on standard input
  // Its options end at its first operand (flock's file, sg's group), and the script option is
  // looked for in the word right after that operand; otherwise anywhere among its words.
  bool after_operand;
};

inline constexpr std::array kScriptOptions = {
    ScriptOption{.name = "flock",
                 .letters_with_value = "wE",
                 .long_with_value = "--timeout --wait --conflict-exit-code",
                 .stdin_without_script = false,
                 .after_operand = true},
    ScriptOption{.name = "script",
                 .letters_with_value = "cEIOBTm",
                 .long_with_value = "--command --echo --log-in --log-out --log-io --log-timing "
                                    "--logging-format --output-limit",
                 .stdin_without_script = true,
                 .after_operand = false},
    ScriptOption{.name = "sg",
                 .letters_with_value = "",
                 .long_with_value = "",
                 .stdin_without_script = false,
                 .after_operand = true},
};

// Commands that hand text to the shell to be run later or elsewhere (traps, prompts, completions,
// callbacks, history), give a name to another program (alias, hash -p, enable), or evaluate text
// as arithmetic (let): what runs is not what the text shows.
inline constexpr std::string_view kRunsTextLater =
    "eval source . trap fc bind complete compgen alias enable let";

// Programs that keep a command to run it later, elsewhere or in a session of their own (terminal
// multiplexers, job schedulers, sandboxes with options of several words, parallel runners): what
// they run is not read here.
inline constexpr std::string_view kRunsCommandApart =
    "tmux screen at batch crontab bwrap parallel dtach abduco byobu";

// Variables the shell or the programs it starts read as code, or as where to find programs.
// HOME chooses the startup files of login and interactive shells (and the configuration files
// of git and others), BASH_CMDS and BASH_ALIASES are the shell's tables of programs and aliases;
// TEXTDOMAIN, TEXTDOMAINDIR and the locale (LANG, LANGUAGE, the LC_ variables) choose the message
// catalog whose translation of a $"..." quote the shell reads again as code; a name that begins
// with LD_ or BASH_FUNC_ counts too.
inline constexpr std::string_view kCodeVariables =
    "BASH_ENV ENV PS0 PS1 PS2 PS3 PS4 PROMPT_COMMAND SHELLOPTS BASHOPTS PATH BASH_LOADABLES_PATH "
    "EXECIGNORE BASH_CMDS BASH_ALIASES HOME ZDOTDIR XDG_CONFIG_HOME INPUTRC FPATH GCONV_PATH "
    "GIT_DIR GIT_CONFIG_GLOBAL GIT_CONFIG_SYSTEM GIT_CONFIG_PARAMETERS GIT_CONFIG_COUNT "
    "GIT_EXEC_PATH GIT_SSH GIT_SSH_COMMAND GIT_PAGER GIT_EDITOR GIT_EXTERNAL_DIFF GIT_ASKPASS "
    "PAGER MANPAGER EDITOR VISUAL LESSOPEN LESSCLOSE SSH_ASKPASS SUDO_ASKPASS PERL5OPT PERL5LIB "
    "PYTHONSTARTUP PYTHONPATH PYTHONHOME NODE_OPTIONS RUBYOPT TEXTDOMAIN TEXTDOMAINDIR LANGUAGE "
    "LANG";

// The variables bash itself reads or keeps for the session (its manual's "Shell Variables"):
// setting one changes how the session reads, expands or runs later commands (POSIXLY_CORRECT
// changes its grammar, IFS how words split, BASH_COMPAT, GLOBIGNORE, CDPATH, FUNCNEST, TMOUT,
// OPTIND, BASH_XTRACEFD, MAILPATH, whose $(...) bash runs, and the others), so setting any of them
// by any means needs approval, as setting a variable read as code does.
inline constexpr std::string_view kSessionVariables =
    "BASH BASHOPTS BASHPID BASH_ALIASES BASH_ARGC BASH_ARGV BASH_ARGV0 BASH_CMDS BASH_COMMAND "
    "BASH_COMPAT BASH_ENV BASH_EXECUTION_STRING BASH_LINENO BASH_LOADABLES_PATH BASH_REMATCH "
    "BASH_SOURCE BASH_SUBSHELL BASH_VERSINFO BASH_VERSION BASH_XTRACEFD CDPATH CHILD_MAX COLUMNS "
    "COMPREPLY COMP_CWORD COMP_KEY COMP_LINE COMP_POINT COMP_TYPE COMP_WORDBREAKS COMP_WORDS "
    "COPROC DIRSTACK EMACS ENV EPOCHREALTIME EPOCHSECONDS EUID EXECIGNORE FCEDIT FIGNORE FUNCNAME "
    "FUNCNEST GLOBIGNORE GROUPS HISTCMD HISTCONTROL HISTFILE HISTFILESIZE HISTIGNORE HISTSIZE "
    "HISTTIMEFORMAT HOME HOSTFILE HOSTNAME HOSTTYPE IFS IGNOREEOF INPUTRC INSIDE_EMACS LANG LC_ALL "
    "LC_COLLATE LC_CTYPE LC_MESSAGES LC_NUMERIC LC_TIME LINENO LINES MACHTYPE MAIL MAILCHECK "
    "MAILPATH MAPFILE OLDPWD OPTARG OPTERR OPTIND OSTYPE PATH PIPESTATUS POSIXLY_CORRECT PPID "
    "PROMPT_COMMAND PROMPT_DIRTRIM PS0 PS1 PS2 PS3 PS4 PWD RANDOM READLINE_ARGUMENT READLINE_LINE "
    "READLINE_MARK READLINE_POINT REPLY SECONDS SHELL SHELLOPTS SHLVL SRANDOM TIMEFORMAT TMOUT "
    "TMPDIR "
    "UID _ auto_resume histchars";

// Builtins whose arguments are assignments.
inline constexpr std::string_view kDeclarations = "declare typeset local export readonly";

// xargs runs its command with the arguments it reads appended, or put in place of a replace
// string (-I, -i, --replace).
inline constexpr WrapperSyntax kXargs{
    "xargs", "adEILnPs",
    "--arg-file --delimiter --max-lines --max-args --max-procs --max-chars --process-slot-var", 0};

inline constexpr std::string_view kShells =
    "bash sh zsh dash ksh mksh ash yash posh ksh93 lksh oksh pdksh rbash csh tcsh fish";
inline constexpr WrapperSyntax kShellSyntax{"sh", "oO", "--rcfile --init-file", 0};

// watch joins the words after its options with spaces and hands them to sh -c (with -x, runs
// them as a command).
inline constexpr WrapperSyntax kWatch{"watch", "nq", "--interval --equexit --differences", 0};

inline constexpr std::string_view kFindRunners = "-exec -execdir -ok -okdir";

// Words after which a command begins: groups and the parts of compound commands.
inline constexpr std::string_view kBodyKeywords =
    "{ } if then elif else fi while until do done esac";

inline const WrapperSyntax* find_wrapper(std::string_view name) {
  if (is_dynamic_loader(name)) name = "ld.so";
  const auto it = std::find_if(kWrappers.begin(), kWrappers.end(),
                               [&](const WrapperSyntax& w) { return w.name == name; });
  return it == kWrappers.end() ? nullptr : &*it;
}

}  // namespace velk::policy::detail
