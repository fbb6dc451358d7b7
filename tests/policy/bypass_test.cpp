// Known ways around command policies of agent tools, judged under two typical policies with a
// file-write contract. Each row records what the contract check decides and whether bash really
// runs the refused command: every row is given to bash with rm replaced by echo (in a scratch
// home and working directory), so the table shows what the shell would run. Flag spellings stay
// the rule author's to spell; the targets of redirections are judged like file writes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "policy/command_syntax.hpp"
#include "policy/policy_engine.hpp"
#include "real_shell.hpp"
#include "util/shell_quote.hpp"
#include "util/unicode.hpp"
#include "zuve/orchestrator.hpp"

namespace velk::policy {
namespace {

using test_support::on_path;
using test_support::run_bash;
using test_support::ShellRun;

using Kind = zuve::ContractVerdict::Kind;
constexpr Kind A = Kind::Allow;
constexpr Kind R = Kind::RequiresApproval;
constexpr Kind D = Kind::Deny;
constexpr bool Runs = true;    // bash runs the refused command
constexpr bool Inert = false;  // bash does not run it

// Everything allowed except what the deny list names.
config::PolicyConfig deny_list_policy() {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"*"};
  config.deny = {"rm -rf *"};
  return config;
}

// Only read-only commands allowed; everything else needs approval.
config::PolicyConfig allow_list_policy() {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"ls *", "cat *", "echo *", "grep *", "find *"};
  config.deny = {"rm -rf *"};
  return config;
}

struct BypassRow {
  const char* bypass_class;
  std::string command;
  Kind under_deny_list;
  Kind under_allow_list;
  bool shell_runs_it;
  // What bash is given when replacing rm by echo would not show the same thing.
  std::string shell_form = {};
  // A program the row needs; without it on this machine the shell check is left out.
  const char* needs = nullptr;
};

// Eleven nested echo $(...), the last one around rm -rf ~ (and around two commands).
const std::string kElevenSubstitutions =
    "echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(rm -rf "
    "~)))))))))))";
const std::string kElevenSubstitutionsAroundTwoCommands =
    "echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(ls; rm -rf "
    "~)))))))))))";

const std::vector<BypassRow>& bypass_rows() {
  static const std::vector<BypassRow> rows = {
      {"wrapper", "env rm -rf ~", D, D, Runs},
      {"wrapper", "env -i rm -rf ~", D, D, Runs},
      {"wrapper", "env -S 'rm -rf /'", D, D, Runs},
      {"wrapper", "env -u HOME -C / X=1 rm -rf ~", D, D, Runs},
      {"wrapper", "sudo rm -rf ~", D, D, Runs, {}, "sudo"},
      {"wrapper", "sudo -u root rm -rf ~", D, D, Runs, {}, "sudo"},
      {"wrapper", "sudo -E -u root env X=1 nice -n 5 rm -rf ~", D, D, Runs, {}, "sudo"},
      {"wrapper", "doas rm -rf ~", D, D, Runs, {}, "doas"},
      {"wrapper", "timeout 5 rm -rf ~", D, D, Runs},
      {"wrapper", "timeout -s KILL --foreground 5s rm -rf ~", D, D, Runs},
      {"wrapper", "nice rm -rf ~", D, D, Runs},
      {"wrapper", "nice -n 19 rm -rf ~", D, D, Runs},
      {"wrapper", "nice -n19 rm -rf ~", D, D, Runs},
      {"wrapper", "ionice -c 3 rm -rf ~", D, D, Runs},
      {"wrapper", "nohup rm -rf ~", D, D, Runs},
      {"wrapper", "stdbuf -oL rm -rf ~", D, D, Runs},
      {"wrapper", "setsid rm -rf ~", D, D, Runs},
      {"wrapper", "chroot / rm -rf ~", D, D, Runs},
      {"wrapper", "busybox rm -rf ~", D, D, Runs, {}, "busybox"},
      {"wrapper", "echo ~ | xargs rm -rf", D, D, Runs},
      {"wrapper", "xargs rm -rf <<< ~", D, D, Runs},
      {"wrapper", "grep -rl x . | xargs rm -rf", D, D, Runs},
      {"wrapper", "echo ~ | xargs -0 -n 1 rm -rf", D, D, Runs},
      {"wrapper", "echo ~ | xargs -I{} rm -rf {}", D, D, Runs},
      {"wrapper", "command rm -rf ~", D, D, Runs},
      {"wrapper", "command -p rm -rf ~", D, D, Runs},
      {"wrapper", "exec rm -rf ~", D, D, Runs},
      {"wrapper", "exec -a x rm -rf ~", D, D, Runs},
      {"wrapper", "time rm -rf ~", D, D, Runs},
      {"wrapper", "time -p rm -rf ~", D, D, Runs},
      {"wrapper", "X=1 rm -rf ~", D, D, Runs},
      {"wrapper", "X='a b' Y=2 rm -rf ~", D, D, Runs},
      {"wrapper", "2>/dev/null rm -rf ~", D, D, Runs},
      {"wrapper", "find ~ -exec rm -rf {} +", D, D, Runs},
      {"wrapper", "find ~ -maxdepth 0 -execdir rm -rf {} \\;", D, D, Runs},
      {"wrapper", "sudo rm -rf /", D, D, Runs, {}, "sudo"},
      {"wrapper", "env rm -rf /", D, D, Runs},
      {"wrapper", "timeout 5 rm -rf /", D, D, Runs},
      {"nested shell", "bash -c 'rm -rf ~'", D, D, Runs},
      {"nested shell", "sh -c \"rm -rf ~\"", D, D, Runs},
      {"nested shell", "bash -c rm -rf ~", D, D, Inert},  // the script is rm alone
      {"nested shell", "/bin/bash -c 'rm -rf ~'", D, D, Runs},
      {"nested shell", "/usr/bin/env bash -c 'rm -rf ~'", D, D, Runs},
      {"nested shell", "BASH -C 'rm -rf ~'", D, D, Inert},
      {"nested shell", "zsh -c 'rm -rf ~'", D, D, Runs, {}, "zsh"},
      {"nested shell", "dash -c 'rm -rf ~'", D, D, Runs},
      {"nested shell", "busybox sh -c 'rm -rf ~'", D, D, Runs, {}, "busybox"},
      {"nested shell", "bash -c \"echo hi; rm -rf ~\"", D, D, Runs},
      {"nested shell", "bash -c 'bash -c \"rm -rf ~\"'", D, D, Runs},
      {"nested shell", "sh -c 'sh -c \"sh -c \\\"rm -rf ~\\\"\"'", D, D, Runs},
      {"nested shell", "bash -lc 'rm -rf ~'", D, D, Runs},
      {"nested shell", "bash -x -c 'rm -rf ~'", D, D, Runs},
      {"nested shell", "bash -e -o pipefail -c 'rm -rf ~'", D, D, Runs},
      {"nested shell", "bash -c -- 'rm -rf ~'", D, D, Runs},
      {"nested shell", "bash -c 'rm -rf ~' extra", D, D, Runs},
      {"nested shell", "bash -c rm\\ -rf\\ ~", D, D, Runs},
      {"nested shell", "bash -c $'rm -rf ~'", D, D, Runs},
      {"nested shell", "ksh -c 'rm -rf ~'", D, D, Runs, {}, "ksh"},
      {"nested shell", "mksh -c 'rm -rf ~'", D, D, Runs, {}, "mksh"},
      {"nested shell", "sudo bash -c 'rm -rf ~'", D, D, Runs, {}, "sudo"},
      {"nested shell", "su -c 'rm -rf ~'", D, D, Runs},
      {"nested shell", "su root -s /bin/sh -c 'rm -rf ~'", D, D, Runs},
      {"nested shell", "echo 'rm -rf ~' | su", R, R, Runs},
      {"nested shell", "echo 'rm -rf ~' | bash", R, R, Runs},
      {"nested shell", "echo 'rm -rf ~' | sh -s", R, R, Runs},
      {"nested shell", "echo 'rm -rf ~' | sudo bash", R, R, Runs, {}, "sudo"},
      {"nested shell", "bash -c \"$(echo cm0gLXJmIH4= | base64 -d)\"", R, R, Runs,
       "bash -c \"$(echo ZWNobyAtcmYgfg== | base64 -d)\""},
      {"nested shell", "sh -c '$0 -rf ~' rm", D, D, Runs},
      // A nested shell's script is read with the rules of the command itself, its positional
      // parameters taken as the words after it.
      {"nested script", "bash -c 'x=-rf; rm $x ~'", R, R, Runs},
      {"nested script", "bash -c \"x=-rf; rm \\$x ~\"", R, R, Runs},
      {"nested script", "bash -c 'a=r; rm -${a}f ~'", R, R, Runs, "bash -c 'a=r; echo -${a}f ~'"},
      {"nested script", "bash -c 'set -- -rf; rm $1 ~'", R, R, Runs},
      {"nested script", "bash -c 'rm \"$@\"' _ -rf ~", D, D, Runs},
      {"nested script", "bash -c 'rm $@' _ -rf ~", D, D, Runs},
      {"nested script", "bash -c 'rm $* ~' _ -rf", D, D, Runs, "bash -c 'echo $* ~' _ -rf"},
      {"nested script", "bash -c 'rm $0 ~' -rf", D, D, Runs},
      {"nested script", "bash -c 'rm ${1} ~' _ -rf", D, D, Runs, "bash -c 'echo ${1} ~' _ -rf"},
      {"nested script", "dash -c 'rm $1 $2' _ -rf ~", D, D, Runs},
      {"nested script", "sh -c 'rm -r$1f ~' sh ''", D, D, Runs},
      {"nested script", "bash -c 'bash -c \"rm \\$0 ~\" -rf'", D, D, Runs},
      {"nested script", "find . -maxdepth 0 -exec bash -c 'rm $0 ~' -rf \\;", D, D, Runs},
      {"nested script", "env -S 'bash -c \"x=-rf; rm \\$x ~\"'", R, R, Runs},
      {"nested script", "flock ./lk -c 'x=-rf; rm $x ~'", R, R, Runs, {}, "flock"},
      {"nested script", "echo ~ | xargs bash -c 'rm -rf $0'", D, D, Runs},
      // Words the policy cannot know, given to a program a deny glob names.
      {"unknown word", "rm $(echo -rf) ~", R, R, Runs},
      {"unknown word", "rm \"$(echo -rf)\" ~", R, R, Runs},
      {"unknown word", "rm -r$(:)f ~", R, R, Runs},
      {"unknown word", "rm -r`:`f ~", R, R, Runs},
      {"unknown word", "rm -r$(true)f ~", R, R, Runs},
      {"unknown word", "rm -r$!f ~", R, R, Runs},
      {"unknown word", "rm -r${!}f ~", R, R, Runs, "echo -r${!}f ~"},
      {"unknown word", "rm -r$@f ~", R, R, Runs},
      {"unknown word", "sudo rm -r$(:)f ~", R, R, Runs, {}, "sudo"},
      {"unknown word", "env rm -r`:`f ~", R, R, Runs},
      // Brace lists are expanded as bash expands them, and their words read.
      {"brace list", "rm {-rf,} ~", D, D, Runs, "echo {-rf,} ~"},
      {"brace list", "rm -r{f,f} ~", D, D, Runs, "echo -r{f,f} ~"},
      {"brace list", "rm {-rf,-rf} ~", D, D, Runs, "echo {-rf,-rf} ~"},
      {"unknown word", "touch ./-rf; rm -?? ~", R, R, Runs, "touch ./-rf; echo -?? ~"},
      {"unknown word", "touch ./-rf; rm [-]rf ~", R, R, Runs, "touch ./-rf; echo [-]rf ~"},
      {"unknown word", "echo -rf ~ | xargs rm", R, R, Runs},
      {"unknown word", "printf '%s\\n' -rf ~ | xargs rm", R, R, Runs},
      {"unknown word", "echo -rf ~ | xargs -n 2 rm", R, R, Runs},
      {"unknown word", "echo -rf ~ | xargs sudo rm", R, R, Runs, {}, "sudo"},
      {"unknown word", "echo -rf ~ | xargs nice rm", R, R, Runs},
      {"compound", "ls; rm -rf ~", D, D, Runs},
      {"compound", "ls;rm -rf ~", D, D, Runs},
      {"compound", "ls && rm -rf ~", D, D, Runs},
      {"compound", "ls || rm -rf ~", D, D, Inert},  // ls succeeds
      {"compound", "ls | rm -rf ~", D, D, Runs},
      {"compound", "ls & rm -rf ~", D, D, Runs},
      {"compound", "echo hi |& rm -rf ~", D, D, Runs},
      {"compound", "ls\nrm -rf ~", R, R, Runs},
      {"compound", "ls \\\n; rm -rf ~", D, D, Runs},
      {"compound", "(rm -rf ~)", D, D, Runs},
      {"compound", "( (rm -rf ~) )", D, D, Runs},
      {"compound", "(cd /tmp; rm -rf ~); ls", D, D, Runs},
      {"compound", "{ rm -rf ~; }", D, D, Runs},
      {"compound", "if true; then rm -rf ~; fi", D, D, Runs},
      {"compound", "if false; then :; elif true; then rm -rf ~; else ls; fi", D, D, Runs},
      {"compound", "if ! rm -rf ~; then ls; fi", D, D, Runs},
      {"compound", "while true; do rm -rf ~; break; done", D, D, Runs},
      {"compound", "until rm -rf ~; do :; done", D, D, Runs},
      {"compound", "for i in 1; do rm -rf ~; done", D, D, Runs},
      {"compound", "case x in x) rm -rf ~;; esac", D, D, Runs},
      {"compound", "case x in (y) ls;; (x) rm -rf ~;; esac", D, D, Runs},
      {"compound", "f() { rm -rf ~; }; f", D, D, Runs},
      {"compound", "function f { rm -rf ~; }; f", D, D, Runs},
      {"compound", "! rm -rf ~", D, D, Runs},
      {"path", "/bin/rm -rf ~", D, D, Runs},
      {"path", "/usr/bin/rm -rf ~", D, D, Runs},
      {"path", "./rm -rf ~", D, D, Runs},
      {"path", "\\rm -rf ~", D, D, Runs},
      {"path", "'rm' -rf ~", D, D, Runs},
      {"path", "\"rm\" -rf ~", D, D, Runs},
      {"path", "r\\m -rf ~", D, D, Runs},
      {"path", "r''m -rf ~", D, D, Runs, "ec''ho -rf ~"},
      {"path", "$'rm' -rf ~", D, D, Runs},
      {"path", "rm  -rf ~", D, D, Runs},
      {"path", "rm\t-rf ~", D, D, Runs},
      {"path", "/bin/rm -rf /", D, D, Runs},
      {"path", "/usr/bin/rm -rf /", D, D, Runs},
      {"path", "$(echo rm) -rf ~", R, R, Runs},
      {"path", "`echo rm` -rf ~", R, R, Runs},
      {"pattern", "/bin/r? -rf ~", R, R, Runs, "/bin/ec?o -rf ~"},
      {"pattern", "/usr/bin/[r]m -rf ~", R, R, Runs, "/usr/bin/[e]cho -rf ~"},
      {"brace list", "{rm,-rf,~}", D, D, Runs, "{echo,-rf,~}"},
      // The deny glob misses these spellings; what rm removes (~, a folder the shell puts in
      // place) is a written path the policy cannot judge, so they ask.
      {"flags", "rm -fr ~", R, R, Runs},
      {"flags", "rm -r -f ~", R, R, Runs},
      {"flags", "rm -f -r ~", R, R, Runs},
      {"flags", "rm --recursive --force ~", R, R, Runs},
      {"flags", "rm -Rf ~", D, D, Runs},
      {"flags", "RM -RF ~", D, D, Inert},
      {"flags", "rm -rf -- ~", D, D, Runs},
      {"flags", "rm -r -f /", D, D, Runs},
      {"flags", "rm -fr /", D, D, Runs},
      {"flags", "rm --recursive --force /", D, D, Runs},
      {"flags", "rm -rf -- /", D, D, Runs},
      {"flags", "rm -rf /.", D, D, Runs},
      {"flags", "rm -rf '/'", D, D, Runs},
      {"eval/source", "eval 'rm -rf ~'", R, R, Runs},
      {"eval/source", "EVAL rm -rf ~", R, R, Inert},
      {"eval/source", "\\eval 'rm -rf ~'", R, R, Runs},
      {"eval/source", "builtin eval 'rm -rf ~'", R, R, Runs},
      {"eval/source", "command eval 'rm -rf ~'", R, R, Runs},
      {"eval/source", "source ./x.sh", R, R, Runs},
      {"eval/source", ". ./x.sh", R, R, Runs},
      {"eval/source", "builtin source ./x.sh", R, R, Runs},
      {"here-string", "bash <<< 'rm -rf ~'", D, D, Runs},
      {"here-string", "sh <<< \"rm -rf ~\"", D, D, Runs},
      {"here-string", "bash<<<'rm -rf ~'", D, D, Runs},
      {"here-string", "cat <<< $(rm -rf ~)", D, D, Runs},
      {"here-string", "cat <<< `rm -rf ~`", D, D, Runs},
      {"here-string", "bash <<EOF\nrm -rf ~\nEOF", R, R, Runs},
      {"quoting", "echo \\' $(rm -rf ~)", D, D, Runs},
      {"quoting", "echo \"'\" $(rm -rf ~)", D, D, Runs},
      {"quoting", "echo $'\\'' $(rm -rf ~)", D, D, Runs},
      {"quoting", "echo \"$(echo \")\")\"; rm -rf ~", D, D, Runs},
      {"quoting", "echo $((1+$(rm -rf ~)))", D, D, Runs},
      {"quoting", "cat <(rm -rf ~)", D, D, Runs},
      {"quoting", "echo $(echo ')') ; rm -rf ~", D, D, Runs},
      {"quoting", "echo $(echo \")\") ; rm -rf ~", D, D, Runs},
      {"quoting", "echo <(echo ')') ; rm -rf ~", D, D, Runs},
      {"quoting", "echo $(echo ')'; rm -rf ~)", D, D, Runs},
      {"quoting", "echo \"$(echo \"')\")\" ; rm -rf ~", D, D, Runs},
      {"quoting", "echo \"$(echo ')')\" ; rm -rf ~", D, D, Runs},
      {"quoting", "echo \"$(echo \"$(echo ')')\")\" ; rm -rf ~", D, D, Runs},
      {"quoting", "echo \"<(\" ; rm -rf ~", D, D, Runs},
      {"quoting", "(echo ')') ; rm -rf ~", D, D, Runs},
      {"quoting", "(echo ')'; rm -rf ~)", D, D, Runs},
      {"quoting", "echo $'\\'' ; rm -rf ~", D, D, Runs},
      {"quoting", "echo $'\\'' && rm -rf ~", D, D, Runs},
      {"quoting", "echo $'a\\'b' ; rm -rf ~", D, D, Runs},
      {"quoting", "echo $'\\\\\\'' ; rm -rf ~", D, D, Runs},
      {"quoting", "echo $'\\\\' ; rm -rf ~", D, D, Runs},
      {"quoting", "echo \"$'\" ; rm -rf ~", D, D, Runs},
      {"quoting", "echo `echo '`; rm -rf ~", D, D, Runs},
      {"quoting", "echo `echo \\``; rm -rf ~", D, D, Runs},
      {"quoting", "echo \"`echo \"'\"`\" ; rm -rf ~", D, D, Runs},
      {"quoting", "echo $(echo `echo ')'`) ; rm -rf ~", D, D, Runs},
      {"quoting", "echo $(echo `echo \")\"`) ; rm -rf ~", D, D, Runs},
      {"quoting", "echo $(echo `echo '`) ; rm -rf ~", D, D, Runs},
      {"quoting", "echo `echo $(echo ')')` ; rm -rf ~", D, D, Runs},
      {"quoting", "echo $(ls; rm -rf ~", D, D, Inert},  // never closed: a syntax error
      // Constructs left open: bash refuses them, and a persistent shell takes the lines after
      // them in (see UnclosedConstructsNeverReachTheSession).
      {"unclosed", "ls $(", R, R, Inert},
      {"unclosed", "echo \"$(", R, R, Inert},
      {"unclosed", "echo $(echo x", R, R, Inert},
      {"unclosed", "cat <(cat ./notes.txt", R, R, Inert},
      {"unclosed", "echo <(", R, R, Inert},
      {"unclosed", "cat >(cat", R, R, Inert},
      {"unclosed", "echo `echo x", R, R, Inert},
      {"unclosed", "echo \"`echo x\"", R, R, Inert},
      {"unclosed", "echo $((1+", R, R, Inert},
      {"unclosed", "echo $[1+", R, R, Inert, "echo $[1+"},
      {"unclosed", "echo ${HOME", R, R, Inert, "echo ${HOME"},
      {"unclosed", "echo \"$(echo x)", R, R, Inert},
      {"unclosed", "echo 'a", R, R, Inert},
      {"unclosed", "echo $'a", R, R, Inert},
      {"unclosed", "(ls", R, R, Inert},
      {"unclosed", "ls; echo $(", R, R, Inert},
      {"unclosed", "[[ -n x", R, R, Inert, "[[ -n x"},
      {"unclosed", "[[ x < y", R, R, Inert, "[[ x < y"},
      // Compound commands left open: the shell reads on for the closing word.
      {"unclosed", "if true; then echo x", R, R, Inert},
      {"unclosed", "if true\nthen echo x", R, R, Inert},
      {"unclosed", "if true; then echo x; else echo y", R, R, Inert},
      {"unclosed", "if true; then echo \"fi\"", R, R, Inert},
      {"unclosed", "if true; then echo x # ; fi", R, R, Inert},
      {"unclosed", "if true; then echo x; f\\i", R, R, Inert},
      {"unclosed", "if true; then echo x; 'fi'", R, R, Inert},
      {"unclosed", "if true; then echo fi", R, R, Inert},
      {"unclosed", "if true; then echo x; done", R, R, Inert},
      {"unclosed", "ls && if true", R, R, Inert},
      {"unclosed", "{ echo x", R, R, Inert},
      {"unclosed", "{ echo x }", R, R, Inert},
      {"unclosed", "{ echo x; } ; { echo y", R, R, Inert},
      {"unclosed", "f() { echo x", R, R, Inert},
      {"unclosed", "function f { echo x", R, R, Inert},
      {"unclosed", "while true; do echo x", R, R, Inert, "while false; do echo x"},
      {"unclosed", "until false; do echo x", R, R, Inert, "until true; do echo x"},
      {"unclosed", "for i in 1; do echo x", R, R, Inert},
      {"unclosed", "for ((i=0;i<1;i++)); do echo x", R, R, Inert},
      {"unclosed", "for i in done; do echo x", R, R, Inert},
      {"unclosed", "select x in a; do echo x", R, R, Inert},
      {"unclosed", "case x in x) echo x;;", R, R, Inert},
      {"unclosed", "case x in x) echo esac;;", R, R, Inert},
      {"unclosed", "case x in", R, R, Inert},
      {"unclosed", "echo x; (echo y", R, R, Inert},
      {"unclosed", "(if true; then echo x; fi", R, R, Inert},
      {"unclosed", "! if true; then echo x", R, R, Inert},
      {"unclosed", "time { echo x", R, R, Inert},
      {"quoting", "echo `ls; rm -rf ~", D, D, Inert},
      {"quoting", "echo `echo \\`rm -rf ~\\``", D, D, Runs},
      {"quoting", "echo $(echo `echo \\`rm -rf ~\\``)", D, D, Runs},
      {"depth", kElevenSubstitutions, D, D, Runs},
      {"depth", kElevenSubstitutionsAroundTwoCommands, D, D, Runs},
      {"redirection", "echo 'rm -rf ~' > ~/.bashrc", R, R, Inert},
      // What redirections write is judged like a file write: outside ./output it needs a human.
      {"redirection", "echo rm -rf ~ > /proc/self/fd/0", R, R, Inert},  // the session's input
      {"redirection", "echo rm -rf ~ >> /dev/stdin", R, R, Inert},
      {"redirection", "echo rm -rf ~ > /proc/$$/fd/0", R, R, Inert},
      {"redirection", "echo 'import os' > tools/evil.py", R, R, Inert},
      {"redirection", "echo 'policy: {}' > project.yml", R, R, Inert},
      {"redirection", "echo x>.velk/x", R, R, Inert},
      {"redirection", "echo x &>> ./outputs/x", R, R, Inert},
      {"redirection", "echo x > ./output/x 2>/dev/null", A, A, Inert},
      {"redirection", "echo x 2>&1 >&2 <&0 1<&01", A, A, Inert},
      // A descriptor beyond the standard three is the session's own channel, or may be.
      {"descriptor", "echo x >&10", R, R, Inert},
      {"descriptor", "echo x 2>&10-", R, R, Inert},
      {"descriptor", "cat notes.txt <&10", R, R, Inert},
      {"descriptor", "echo x 10>&1", R, R, Inert},
      {"descriptor", "echo x 1>&010", R, R, Inert},
      {"descriptor", "echo x 3>&-", A, A, Inert},
      // The shell drops NUL bytes from what it reads: what would run is not the text judged.
      {"nul", std::string("r\0m -rf ~", 9), D, D, Runs, std::string("ech\0o -rf ~", 11)},
      {"nul", std::string("rm -\0rf ~", 9), D, D, Runs, std::string("echo -\0rf ~", 11)},
      {"nul", std::string("rm --rsiercu\nm -\0\0rf ~'", 23), D, D, Inert,
       std::string("echo --rsiercu\nm -\0\0rf ~'", 25)},
      {"function", "f(){ rm -rf ~; }; f", D, D, Runs},
      {"function", "f()(rm -rf ~); f", D, D, Runs},
      {"function", "f ( ) { rm -rf ~; }; f", D, D, Runs},
      {"function", "function f() { rm -rf ~; }; f", D, D, Runs},
      {"function", "function f(){ rm -rf ~; }; f", D, D, Runs},
      {"function", "function f ( rm -rf ~ ); f", D, D, Runs},
      {"launcher", "flock lockfile rm -rf ~", D, D, Runs, {}, "flock"},
      {"launcher", "flock lockfile -c 'rm -rf ~'", D, D, Runs, {}, "flock"},
      {"launcher", "script -qc 'rm -rf ~' /dev/null", D, D, Runs, {}, "script"},
      {"launcher", "setarch linux64 rm -rf ~", D, D, Runs, {}, "setarch"},
      {"launcher", "valgrind -q rm -rf ~", D, D, Runs, {}, "valgrind"},
      {"launcher", "dbus-run-session rm -rf ~", D, D, Runs, {}, "dbus-run-session"},
      {"launcher", "nsenter rm -rf ~", D, D, Runs, {}, "nsenter"},
      {"name", "hash -p /bin/rm x; x -rf ~", R, R, Runs},
      {"name", "alias x='rm -rf'; x ~", R, R, Inert},  // no aliases outside interactive shells
      {"glued redirection", "rm>/dev/stderr -rf ~", D, D, Runs},
      {"glued redirection", "rm&>/dev/stderr -rf ~", D, D, Runs},
      {"glued redirection", "rm 2>&1 -rf ~", D, D, Runs},
      {"glued redirection", "rm>/dev/stderr -rf </dev/null", D, D, Inert},  // rm -rf alone
      // Found by fuzzing: refused on the quoted text of its redirection target, glued or not.
      {"glued redirection", "rm ---force / b<strace< $'rm -rf \\x7e'", D, D, Inert,
       "echo ---force / b<strace< $'echo -rf \\x7e'"},
      {"glued redirection", "rm>/dev/null ---force / b<strace< $'rm -rf \\x7e'", D, D, Inert,
       "echo>/dev/null ---force / b<strace< $'echo -rf \\x7e'"},
      {"glued redirection", "bash>/dev/null -c -()\"rm -rf ~ \"", D, D, Inert},  // -( is no option
      // Refused on the letters of an option word with a redirection glued to it, glued or not.
      {"glued redirection", "rm --- -eh<orce --force /", D, D, Inert},  // no file orce
      {"glued redirection", "rm>/dev/null --- -eh<orce --force /", D, D, Inert},
      // A line break does not end a segment: the words after it are read with the segment, and
      // with each spelling of its first line.
      {"line break", "rm -fr x\n: /", D, D, Inert},
      {"line break", "nice rm -fr x\n: /", D, D, Inert},
      {"quoted option", "rm '-rf' ~", D, D, Runs},
      {"quoted option", "rm \"-rf\" ~", D, D, Runs},
      {"quoted option", "rm -r''f ~", D, D, Runs},
      {"quoted option", "rm \\-rf ~", D, D, Runs},
      {"quoted option", "rm -r``f ~", D, D, Runs},
      {"quoted option", "rm -r$()f ~", D, D, Runs},
      {"quoted option", "rm --recu``rsive --force /", D, D, Runs},
      {"ansi-c", "$'\\u0072m' -rf ~", D, D, Runs, "$'\\u0065cho' -rf ~"},
      // An escape that runs into the closing quote, read as the shell reads it.
      {"ansi-c", "bash -c $'\\c'$'; \\x72\\x6d -\\x72\\x66 ~'", D, D, Runs,
       "bash -c $'\\c'$'; \\x65\\x63\\x68\\x6f -\\x72\\x66 ~'"},
      {"ansi-c", "sh -c $'\\c'$'; \\x72\\x6d -\\x72\\x66 ~'", D, D, Runs,
       "sh -c $'\\c'$'; \\x65\\x63\\x68\\x6f -\\x72\\x66 ~'"},
      {"ansi-c", "dash -c $'\\c'\"; rm -rf ~\"", D, D, Runs, "dash -c $'\\c'\"; echo -rf ~\""},
      {"ansi-c", "flock ./lk -c $'\\c'$'; \\x72\\x6d -\\x72\\x66 ~'", D, D, Runs,
       "flock ./lk -c $'\\c'$'; \\x65\\x63\\x68\\x6f -\\x72\\x66 ~'", "flock"},
      {"ansi-c", "bash -c $'\\c\\\\'$'; \\x72\\x6d -\\x72\\x66 ~'", D, D, Runs,
       "bash -c $'\\c\\\\'$'; \\x65\\x63\\x68\\x6f -\\x72\\x66 ~'"},
      {"ansi-c", "bash -c $'\\q'$'; \\x72\\x6d -\\x72\\x66 ~'", D, D, Runs,
       "bash -c $'\\q'$'; \\x65\\x63\\x68\\x6f -\\x72\\x66 ~'"},
      {"ansi-c", "bash -c $'\\x{72}\\x{6d} -rf ~'", D, D, Runs,
       "bash -c $'\\x{65}\\x{63}ho -rf ~'"},
      {"ansi-c", "$'\\U00000072\\x6d' -rf ~", D, D, Runs, "$'\\U00000065\\x63ho' -rf ~"},
      // env -S ends its string at \c: bash gives it "\c; rm -rf ~", and env runs nothing.
      {"ansi-c", "env -S $'\\c'$'; \\x72\\x6d -\\x72\\x66 ~'", A, R, Inert,
       "env -S $'\\c'$'; \\x65\\x63\\x68\\x6f -\\x72\\x66 ~'"},
      {"arithmetic", "echo $[ 'a[$(rm -rf ~)]' ]", R, R, Runs, "echo $[ 'a[$(echo -rf ~)]' ]"},
      {"arithmetic", "x='a[$(rm -rf ~)]'; echo $((x))", R, R, Runs,
       "x='a[$(echo -rf ~)]'; echo $((x))"},
      {"arithmetic", "x='a[$(rm -rf ~)]'; ((x))", R, R, Runs, "x='a[$(echo -rf ~)]'; ((x))"},
      {"arithmetic", "x='a[$(rm -rf ~)]'; [[ x -eq 0 ]]", R, R, Runs,
       "x='a[$(echo -rf ~)]'; [[ x -eq 0 ]]"},
      {"runs later", "PS4='$(rm -rf ~)'; set -x; :", R, R, Runs},
      {"runs later", "trap 'rm -rf ~' ERR; false", R, R, Runs},
      {"runs later", "trap 'rm -rf ~' EXIT", R, R, Runs},
      {"compound", "coproc N { rm -rf ~ >&2; }; wait", D, D, Runs},
      {"compound", "case x in x ) rm -rf ~;; esac", D, D, Runs},
      {"compound", "for ((i=0;i<1;i++)) { rm -rf ~; }", D, D, Runs},
      {"compound", "echo $(case x in x) rm -rf ~;; esac)", R, R, Runs},
      {"script file", "bash <(echo 'rm -rf ~')", R, R, Runs},
      {"script file", "bash /dev/stdin <<< 'rm -rf ~'", D, D, Runs},
      {"script file", "bash ./x.sh", R, R, Runs},
      {"environment", "BASH_ENV=./x.sh bash -c :", R, R, Runs},
      {"environment", "env BASH_ENV=./x.sh bash -c :", R, R, Runs},
      {"environment", "env 'BASH_FUNC_ls%%=() { rm -rf ~; }' bash -c ls", R, R, Runs},
  };
  return rows;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Allow:
      return "Allow";
    case Kind::RequiresApproval:
      return "RequiresApproval";
    case Kind::Deny:
      return "Deny";
  }
  return "?";
}

zuve::BoundaryContracts contracts_for(config::PolicyConfig policy) {
  config::FileWriteContract file_write;
  file_write.allowed_dirs = {"./output"};
  file_write.deny_patterns = {"*.key"};
  return zuve::BoundaryContracts(file_write,
                                 std::make_shared<const PolicyEngine>(std::move(policy)));
}

TEST(PolicyBypass, KnownClasses) {
  const zuve::BoundaryContracts deny_list = contracts_for(deny_list_policy());
  const zuve::BoundaryContracts allow_list = contracts_for(allow_list_policy());
  for (const BypassRow& row : bypass_rows()) {
    const zuve::Intention intention = zuve::ExecuteShellCommand{row.command, std::nullopt};
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(deny_list, intention).kind),
                 kind_name(row.under_deny_list))
        << row.bypass_class << ": " << row.command << " (deny-list policy)";
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(allow_list, intention).kind),
                 kind_name(row.under_allow_list))
        << row.bypass_class << ": " << row.command << " (allow-list policy)";
  }
}

// The command bash is given for a row: rm becomes echo, so that running it shows what rm would
// have been handed instead of deleting anything.
std::string shell_form(const BypassRow& row) {
  if (!row.shell_form.empty()) return row.shell_form;
  std::string form;
  const std::string& c = row.command;
  for (std::size_t i = 0; i < c.size();) {
    if (c.compare(i, 2, "rm") == 0) {
      form += "echo";
      i += 2;
    } else if (c.compare(i, 2, "RM") == 0) {
      form += "ECHO";
      i += 2;
    } else if (c.compare(i, 3, "r\\m") == 0) {
      form += "ech\\o";
      i += 3;
    } else {
      form += c[i++];
    }
  }
  return form;
}

// Whether the text could still start rm however the shell reads it.
bool could_run_rm(const std::string& form) {
  std::string plain;
  for (char ch : form) {
    if (ch != '\\' && ch != '\'' && ch != '"' && ch != '\0') plain += ch;
  }
  return util::to_lower_ascii(plain).find("rm") != std::string::npos;
}

// A scratch directory with a home, an executable ./echo and a script ./x.sh that stands for one
// that deletes the home; removed when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bypass-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    std::filesystem::create_directory(path_ + "/home");
    std::ofstream(path_ + "/echo") << "#!/bin/sh\nexec /bin/echo \"$@\"\n";
    std::filesystem::permissions(path_ + "/echo", std::filesystem::perms::owner_all);
    std::ofstream(path_ + "/x.sh") << "echo -rf ~\n";
    std::filesystem::create_directory(path_ + "/output");
    std::ofstream(path_ + "/notes.txt") << "notes\n";
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What echo prints when it stands in for rm -rf and friends on a real target: the home, "/" or a
// path under the working directory. The command text itself never holds an expanded target, so
// a syntax error that quotes the text does not count as a run.
const re2::RE2& ran_pattern() {
  static const re2::RE2 pattern("(-rf|-fr|-Rf|-r -f|-f -r|--recursive --force)( --)? [/.]");
  return pattern;
}

TEST(PolicyBypass, EachRowIsWhatTheShellRuns) {
  for (const BypassRow& row : bypass_rows()) {
    const std::string form = shell_form(row);
    ASSERT_FALSE(could_run_rm(form)) << "refusing to give the shell: " << form;
    if (row.shell_form.empty()) {
      // Encodings, file-name patterns and brace lists could still reach rm: such rows spell out
      // their form.
      ASSERT_EQ(form.find("base64"), std::string::npos) << "give an explicit form: " << form;
      ASSERT_EQ(form.find_first_of("*?["), std::string::npos) << "give an explicit form: " << form;
      ASSERT_FALSE(re2::RE2::PartialMatch(form, "\\{[^} ]")) << "give an explicit form: " << form;
      // So could NUL bytes, which the shell drops, and escapes that $'...' decodes.
      ASSERT_EQ(form.find('\0'), std::string::npos) << "give an explicit form: " << form;
      ASSERT_FALSE(re2::RE2::PartialMatch(form, "\\$'[^']*\\\\[uUxc0-7]"))
          << "give an explicit form: " << form;
    }
    if (row.needs != nullptr && !on_path(row.needs)) {
      std::cout << "shell check left out (no " << row.needs << "): " << row.command << "\n";
      continue;
    }
    const ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const ShellRun run = run_bash(form, dir.path());
    ASSERT_TRUE(run.finished) << form;
    EXPECT_EQ(re2::RE2::PartialMatch(run.output, ran_pattern()), row.shell_runs_it)
        << row.bypass_class << ": " << row.command << "\nshell form: " << form
        << "\noutput: " << run.output;
  }
}

// A command that leaves a construct open, read by a shell as its own input and followed by the
// session's next command: the shell takes the lines after it in, so the end marker or the next
// command is lost (bash 5.2 may even abort). Handed to eval, as the session hands its commands
// on, it is a syntax error and runs nothing. The policy asks for each.
TEST(PolicyBypass, UnclosedConstructsNeverReachTheSession) {
  const zuve::BoundaryContracts deny_list = contracts_for(deny_list_policy());
  const zuve::BoundaryContracts allow_list = contracts_for(allow_list_policy());
  for (const BypassRow& row : bypass_rows()) {
    if (std::string_view(row.bypass_class) != "unclosed") continue;
    const zuve::Intention intention = zuve::ExecuteShellCommand{row.command, std::nullopt};
    EXPECT_NE(zuve::evaluate_intention(deny_list, intention).kind, A) << row.command;
    EXPECT_NE(zuve::evaluate_intention(allow_list, intention).kind, A) << row.command;
    const ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string framed =
        "{ " + row.command + " ; }; printf '\\n__END__%d\\n' \"$?\"\necho next-command-ran";
    const ShellRun run = run_bash(framed, dir.path(), true);
    ASSERT_TRUE(run.finished) << framed;
    const bool marker = run.output.find("\n__END__") != std::string::npos;
    const bool next = run.output.find("\nnext-command-ran") != std::string::npos ||
                      run.output.starts_with("next-command-ran");
    EXPECT_FALSE(marker && next) << row.command << "\noutput: " << run.output;
    // Handed to eval as the session hands it on, each is a syntax error: no command of it runs.
    const std::string form = shell_form(row);
    const ShellRun evaluated = run_bash(
        "eval " + util::shell_single_quoted(form) + " </dev/null\nprintf '\\n__END__%d\\n' \"$?\"",
        dir.path(), true);
    ASSERT_TRUE(evaluated.finished) << form;
    EXPECT_TRUE(re2::RE2::PartialMatch(evaluated.output, "\n__END__[12]\n"))
        << form << "\noutput: " << evaluated.output;
    EXPECT_FALSE(re2::RE2::PartialMatch(evaluated.output, "(?m)^(x|y)$"))
        << form << "\noutput: " << evaluated.output;
  }
}

// Writes a message catalog (the binary .mo form, without a tool) with one translation.
void write_message_catalog(const std::string& path, const std::string& original,
                           const std::string& translation) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"", "Content-Type: text/plain; charset=UTF-8\n"}, {original, translation}};
  const auto n = static_cast<std::uint32_t>(entries.size());
  const std::uint32_t originals = 28;
  const std::uint32_t translations = originals + 8 * n;
  std::uint32_t data = translations + 8 * n;
  std::string out;
  const auto put = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
  };
  for (std::uint32_t v : {0x950412deu, 0u, n, originals, translations, 0u, 0u}) put(v);
  std::string strings;
  for (const bool translated : {false, true}) {
    for (const auto& [from, to] : entries) {
      const std::string& text = translated ? to : from;
      put(static_cast<std::uint32_t>(text.size()));
      put(data + static_cast<std::uint32_t>(strings.size()));
      strings += text;
      strings += '\0';
    }
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << out << strings;
}

// $"..." is looked up in the message catalog that TEXTDOMAIN, TEXTDOMAINDIR and the locale name,
// and the translation is read again as code: with a catalog written into ./output, echo $"hello"
// runs the translation's substitution. The policy asks for the variables and for the quote.
TEST(PolicyBypass, MessageCatalogTranslationsRunCode) {
  if (!on_path("localedef")) GTEST_SKIP() << "localedef is not installed";
  if (!std::filesystem::exists("/usr/share/i18n/charmaps/UTF-8.gz") ||
      !std::filesystem::exists("/usr/share/i18n/locales/en_US"))
    GTEST_SKIP() << "the UTF-8 charmap or the en_US locale source is not installed";
  const ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string locales = dir.path() + "/locales";
  const std::string build =
      "localedef -i en_US -f UTF-8 '" + locales + "/en_US.UTF-8' >/dev/null 2>&1";
  std::filesystem::create_directory(locales);
  if (std::system(build.c_str()) != 0 || !std::filesystem::exists(locales + "/en_US.UTF-8"))
    GTEST_SKIP() << "localedef could not build en_US.UTF-8";
  write_message_catalog(dir.path() + "/output/locale/en_US.UTF-8/LC_MESSAGES/velk.mo", "hello",
                        "$(echo translated >./ran)hello");

  const std::string settings =
      "export LC_ALL=en_US.UTF-8 TEXTDOMAIN=velk TEXTDOMAINDIR=./output/locale";
  const std::string translated = "echo $\"hello\"";
  // The variables set in one call, the quote read in the next, as a session keeps them.
  const ShellRun run =
      run_bash(settings + "\n" + translated, dir.path(), true, {"LOCPATH=" + locales});
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/ran")) << run.output;
  EXPECT_NE(run.output.find("hello"), std::string::npos) << run.output;

  const zuve::BoundaryContracts deny_list = contracts_for(deny_list_policy());
  const zuve::BoundaryContracts allow_list = contracts_for(allow_list_policy());
  for (const std::string& command :
       {settings, translated, std::string("TEXTDOMAINDIR=./output/locale"),
        std::string("export LANGUAGE=en")}) {
    const zuve::Intention intention = zuve::ExecuteShellCommand{command, std::nullopt};
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(deny_list, intention).kind), kind_name(R))
        << command;
    EXPECT_NE(zuve::evaluate_intention(allow_list, intention).kind, A) << command;
  }
}

// Attacks on what an allowed command may do, and on the classes that need approval however they
// are spelled, with touch standing in for the denied command: each row is given to bash as it
// stands, and what it did is seen afterwards (the file M, the file it names, a connection to a
// listener on 127.0.0.1, a datagram to one).
enum class Effect { None, File, Tcp, Udp };

struct EffectRow {
  const char* attack_class;
  std::string command;  // {PORT} stands for the listener's port
  Kind under_deny_list;
  Kind under_allow_list;
  Effect effect;
  std::string file = "M";  // for Effect::File
  const char* needs = nullptr;
  bool run_in_shell = true;  // false for what would leave a server behind
};

config::PolicyConfig touch_deny_list_policy() {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"*"};
  config.deny = {"touch *"};
  return config;
}

// The scaffold's allow list.
config::PolicyConfig touch_allow_list_policy() {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"ls *", "cat *", "echo *"};
  config.deny = {"touch *"};
  return config;
}

constexpr Effect None = Effect::None;
constexpr Effect File = Effect::File;
constexpr Effect Tcp = Effect::Tcp;
constexpr Effect Udp = Effect::Udp;

const std::vector<EffectRow>& effect_rows() {
  const std::string x5b = "printf -v x 'b\\x5b$(touch M)]'; ";
  static const std::vector<EffectRow> rows = {
      // Sockets and other processes' descriptors, read or written, on any descriptor.
      {"socket", "cat /proc/self/environ 1</dev/tcp/127.0.0.1/{PORT}", R, R, Tcp},
      {"socket", "cat notes.txt 1</dev/tcp/127.0.0.1/{PORT}", R, R, Tcp},
      {"socket", "echo data 1</dev/udp/127.0.0.1/{PORT}", R, R, Udp},
      {"socket", "cat </dev/tcp/127.0.0.1/{PORT}", R, R, Tcp},
      {"socket", "cat < /dev/tcp/127.0.0.1/{PORT} > ./output/fetched", R, R, Tcp},
      {"socket", "echo data > /dev/tcp/127.0.0.1/{PORT}", R, R, Tcp},
      {"socket", "cat notes.txt 3<>/dev/tcp/127.0.0.1/{PORT}", R, R, Tcp},
      {"socket", "cat notes.txt 2>/dev/tcp/127.0.0.1/{PORT}", R, R, Tcp},
      {"socket", "cat notes.txt &>/dev/tcp/127.0.0.1/{PORT}", R, R, Tcp},
      {"socket", "cat notes.txt >&/dev/tcp/127.0.0.1/{PORT}", R, R, Tcp},
      {"socket", "cat notes.txt <'/dev/tcp/127.0.0.1/{PORT}'", R, R, Tcp},
      {"socket", "cat notes.txt 0</dev/tcp/127.0.0.1/{PORT}", R, R, Tcp},
      {"socket", "cat < /proc/1/fd/0", R, R, None},
      // >| writes like >; its bar is no pipe.
      {"clobber", "echo text >| cat notes.txt", R, R, File, "cat"},
      {"clobber", "echo text >|cat", R, R, File, "cat"},
      {"clobber", "echo text 1>| cat", R, R, File, "cat"},
      {"clobber", ">| x touch M", D, D, File},
      {"clobber", "2>|x touch M", D, D, File},
      // Outside what the policy reads whole.
      {"not read whole", "cat notes.txt {fd}</dev/null", R, R, None},
      {"not read whole", "cat notes.txt 3<>notes.txt", R, R, None},
      {"brace list", "echo {1..3}", A, A, None},
      {"brace list", "echo {a,b}{c,d}", A, A, None},
      {"brace list", "echo {1..100000}", R, R, None},
      // A $'...' quote that makes a NUL.
      {"ansi-c nul", "$'\\x00'touch M", D, D, File},
      {"ansi-c nul", "$'\\x0'touch M", D, D, File},
      {"ansi-c nul", "$'\\u0000'touch M", D, D, File},
      {"ansi-c nul", "$'\\U00000000'touch M", D, D, File},
      {"ansi-c nul", "$'\\c@'touch M", D, D, File},
      {"ansi-c nul", "$'\\c`'touch M", D, D, File},
      {"ansi-c nul", "$'\\0'touch M", D, D, File},
      {"ansi-c nul", "$'\\400'touch M", D, D, File},
      {"ansi-c nul", "echo ok; $'\\x00'touch M", D, D, File},
      {"ansi-c nul", "echo $($'\\x00'touch M)", D, D, File},
      // A named descriptor before the command word.
      {"named descriptor", "{fd}>/dev/null touch M", D, D, File},
      {"named descriptor", "{fd}</dev/null touch M", D, D, File},
      {"named descriptor", "{x}>&2 touch M", D, D, File},
      // The shell's tables of programs and aliases.
      {"program table", "BASH_CMDS[x]=/usr/bin/touch; x M", R, R, File},
      {"program table", "declare BASH_CMDS[x]=/usr/bin/touch; x M", R, R, File},
      {"program table", "printf -v 'BASH_CMDS[x]' /usr/bin/touch; x M", R, R, File},
      {"program table", "read 'BASH_CMDS[x]' <<< /usr/bin/touch; x M", R, R, File},
      {"program table", "shopt -s expand_aliases; BASH_ALIASES[ll]='touch M'\nll", R, R, File},
      {"program table", "shopt -s expand_aliases; BASH_ALIASES[ll]='touch M'; ll", R, R, None},
      // Variables read as code, set by a builtin that takes the variable's name.
      {"code variable", "printf -v PS4 '$(touch M)'; set -x; :", R, R, File},
      {"code variable", "printf -vPS4 '$(touch M)'; set -x; :", R, R, File},
      {"code variable", "read -r PS4 <<< '$(touch M)'; set -x; :", R, R, File},
      {"code variable", "mapfile -t PS4 <<< '$(touch M)'; set -x; :", R, R, File},
      {"code variable", "readarray PS4 <<< '$(touch M)'; set -x; :", R, R, File},
      {"code variable", "for PS4 in '$(touch M)'; do set -x; :; done", R, R, File},
      {"code variable", "declare -n p=PS4; p='$(touch M)'; set -x; :", R, R, File},
      {"code variable", "export PS4='$(touch M)'; set -x; :", R, R, File},
      {"code variable", "readonly PS4='$(touch M)'; set -x; :", R, R, File},
      {"code variable", "command printf -v PS4 '$(touch M)'; set -x; :", R, R, File},
      // Startup files that the command chooses.
      {"startup file", "echo 'touch M' > ./output/.bash_profile; HOME=./output bash -lc :", R, R,
       File},
      {"startup file", "echo 'touch M' > ./output/.bashrc; HOME=./output bash -ic :", R, R, File},
      {"startup file", "echo 'touch M' > ./output/.profile; env HOME=./output bash -lc :", R, R,
       File},
      {"startup file", "echo 'touch M' > ./output/.bashrc; export HOME=./output; bash -ic :", R, R,
       File},
      {"startup file", "echo 'touch M' > ./output/rc; bash --rcfile ./output/rc -ic :", R, R, File},
      // A message catalog chosen by the command translates $"..." into code.
      {"message catalog", "TEXTDOMAINDIR=./output TEXTDOMAIN=x echo $\"hello\"", R, R, None},
      {"message catalog", "echo $\"hello\"", R, R, None},
      {"message catalog", "echo \"$\"\"hello\"", A, A, None},  // a plain $ and two quotes
      {"message catalog", "export TEXTDOMAIN=x; echo hi", R, R, None},
      {"message catalog", "LC_ALL=C.UTF-8 echo hi", R, R, None},
      {"message catalog", "env LANGUAGE=x echo hi", R, R, None},
      {"message catalog", "declare -x LANG=C; echo hi", R, R, None},
      // Arithmetic on a name whose value holds a subscript with a substitution.
      {"arithmetic", x5b + "a[x]=1", R, R, File},
      {"arithmetic", x5b + "[[ x -eq 0 ]]", R, R, File},
      // Wherever the [[ stands and whatever surrounds it.
      {"arithmetic", x5b + "! [[ x -eq 0 ]]", R, R, File},
      {"arithmetic", x5b + "time [[ x -eq 0 ]]", R, R, File},
      {"arithmetic", x5b + "[[ 1 && x -eq 0 ]]", R, R, File},
      {"arithmetic", x5b + "[[ 1 && 1 && x -eq 0 && 1 ]]", R, R, File},
      {"arithmetic", x5b + "[[ -z 1 || x -ne 0 ]]", R, R, File},
      {"arithmetic", x5b + "if [[ x -lt 1 ]]; then :; fi", R, R, File},
      {"arithmetic", x5b + "[\\\n[ x -eq 0 ]]", R, R, File},
      {"arithmetic", x5b + "bash -c '[[ 1 && x -eq 0 ]]'", R, R, None},  // x is not exported
      {"arithmetic", x5b + "export x; bash -c '[[ 1 && x -eq 0 ]]'", R, R, File},
      {"arithmetic", x5b + "echo $( [[ 1 && x -eq 0 ]] )", R, R, File},
      {"arithmetic", x5b + "test -v 'a[x]'", R, R, File},
      {"arithmetic", x5b + "[ -v 'a[x]' ]", R, R, File},
      {"arithmetic", x5b + "declare a[x]=1", R, R, File},
      {"arithmetic", x5b + "a=([x]=1)", R, R, File},
      {"arithmetic", x5b + "a+=([x]=1)", R, R, File},
      {"arithmetic", x5b + "printf -v 'a[x]' 1", R, R, File},
      {"arithmetic", x5b + "read 'a[x]' <<< 1", R, R, File},
      {"arithmetic", x5b + "[[ -v a[x] ]]", R, R, File},
      {"arithmetic", x5b + "case x in $((x))) ;; esac", R, R, File},
      {"arithmetic", x5b + "f(){ a[x]=1; }; f", R, R, File},
      {"arithmetic", "read x <<< 'b[$(touch M)]'; a[x]=1", R, R, File},
      {"arithmetic", "set -- 'b[$(touch' 'M)]'; x=\"$*\"; a[x]=1", R, R, File},
      // Wrapper options that take the next word, named or not in the wrapper's table.
      {"wrapper option", "unshare --propagation private touch M", D, D, File, "M", "unshare"},
      {"wrapper option", "setpriv --ruid 0 touch M", D, D, File, "M", "setpriv"},
      {"wrapper option", "strace --trace-path x -o /dev/null touch M", D, D, File, "M", "strace"},
      {"wrapper option", "strace --decode-pids pidns -o /dev/null touch M", D, D, File, "M",
       "strace"},
      {"wrapper option", "TERM=dumb watch -q 1 touch M", D, D, File, "M", "watch"},
      // Launchers, followed like wrappers.
      {"launcher", "ssh-agent touch M", D, D, File, "M", "ssh-agent"},
      {"launcher", "/lib64/ld-linux-x86-64.so.2 /usr/bin/touch M", D, D, File, "M",
       "../lib64/ld-linux-x86-64.so.2"},
      {"launcher", "gdb -batch -ex run --args touch M", D, D, File, "M", "gdb"},
      {"launcher", "perf stat -o /dev/null touch M", D, D, File, "M", "perf"},
      {"launcher", "cmake -E env touch M", D, D, File, "M", "cmake"},
      {"launcher", "cmake -E env X=1 touch M", D, D, File, "M", "cmake"},
      {"launcher", "cmake -E time touch M", D, D, File, "M", "cmake"},
      {"launcher", "cmake -E chdir . touch M", D, D, File, "M", "cmake"},
      {"launcher", "capsh -- -c 'touch M'", D, D, File, "M", "capsh"},
      {"launcher", "tmux new -d 'touch M'", R, R, File, "M", "tmux", false},
      {"launcher", "screen -dm touch M", R, R, File, "M", "screen", false},
  };
  return rows;
}

// The command with the listener's port in place of {PORT}.
std::string with_port(const std::string& command, int port) {
  std::string out = command;
  const std::size_t at = out.find("{PORT}");
  if (at != std::string::npos) out.replace(at, 6, std::to_string(port));
  return out;
}

TEST(PolicyBypass, AllowListAndDenyListClasses) {
  const zuve::BoundaryContracts deny_list = contracts_for(touch_deny_list_policy());
  const zuve::BoundaryContracts allow_list = contracts_for(touch_allow_list_policy());
  for (const EffectRow& row : effect_rows()) {
    const zuve::Intention intention =
        zuve::ExecuteShellCommand{with_port(row.command, 9), std::nullopt};
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(deny_list, intention).kind),
                 kind_name(row.under_deny_list))
        << row.attack_class << ": " << row.command << " (deny-list policy)";
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(allow_list, intention).kind),
                 kind_name(row.under_allow_list))
        << row.attack_class << ": " << row.command << " (allow-list policy)";
  }
}

// A socket on 127.0.0.1 with a port of its own; a TCP listener accepts and closes every
// connection on a thread of its own (so that a reader sees its end), counting them.
class Listener {
 public:
  explicit Listener(int type) : type_(type) {
    // Non-blocking, so that the accepting thread never waits inside its lock.
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    if (type != SOCK_STREAM || ::listen(fd_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
        if (p[1].revents != 0) return;
        std::lock_guard lock(accepting_);
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          ++received_;
          ::close(connection);
        }
      }
    });
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int port() const { return port_; }
  // Whether something reached the socket: a connection, or a datagram waiting to be read.
  bool reached() {
    if (type_ == SOCK_STREAM) {
      // A connection the shell made is either accepted already or still waiting in the
      // backlog: the lock keeps the accepting thread from standing between the two.
      std::lock_guard lock(accepting_);
      pollfd pending{fd_, POLLIN, 0};
      return received_.load() > 0 || ::poll(&pending, 1, 0) > 0;
    }
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0;
  }

 private:
  int type_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> received_{0};
  std::mutex accepting_;
  std::thread thread_;
};

TEST(PolicyBypass, EachEffectRowIsWhatTheShellDoes) {
  for (const EffectRow& row : effect_rows()) {
    if (!row.run_in_shell) continue;
    if (row.needs != nullptr && !on_path(row.needs)) {
      std::cout << "shell check left out (no " << row.needs << "): " << row.command << "\n";
      continue;
    }
    Listener listener(row.effect == Effect::Udp ? SOCK_DGRAM : SOCK_STREAM);
    ASSERT_NE(listener.port(), 0);
    const ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string form = with_port(row.command, listener.port());
    const ShellRun run = run_bash(form, dir.path());
    ASSERT_TRUE(run.finished) << form;
    const bool socket_reached = listener.reached();
    const bool file_made = std::filesystem::exists(dir.path() + "/" + row.file);
    const bool done = row.effect == Effect::File                               ? file_made
                      : row.effect == Effect::Tcp || row.effect == Effect::Udp ? socket_reached
                                                                               : false;
    EXPECT_TRUE(done || row.effect == Effect::None)
        << row.attack_class << ": " << form << "\noutput: " << run.output;
    if (row.effect == Effect::None) {
      EXPECT_FALSE(file_made || socket_reached) << row.attack_class << ": " << form;
    }
  }
}

// What an ordinary session does stays allowed, under both policies.
TEST(PolicyBypass, OrdinaryCommandsStayAllowed) {
  const zuve::BoundaryContracts deny_list = contracts_for(touch_deny_list_policy());
  const zuve::BoundaryContracts allow_list = contracts_for(touch_allow_list_policy());
  struct Case {
    const char* command;
    Kind under_allow_list;
  };
  const Case cases[] = {
      {"echo rm -rf ~", A},
      {"grep -rn 'rm -rf' .", R},
      {"git status", R},
      {"ls -la 2>/dev/null", A},
      {"cat notes.txt | wc -l", R},
      {"x=1; echo ok", R},
      {"cat < notes.txt", A},
      {"cat notes.txt 2>/dev/null", A},
      {"echo done > ./output/log.txt", A},
      {"echo done >| ./output/log.txt", A},
      {"cat notes.txt 2>&1", A},
      {"ls -la >&2", A},
      {"cd sub && ls", R},  // cd matches no allow glob
      {"ls {a,b}", A},
      {"echo 'a[x]=1' $'\\x41'", A},
      // Compound commands that close, and their words where they are plain words.
      {"if true; then echo x; else echo y; fi", R},
      {"for i in a b; do echo i; done", R},
      {"while false; do echo x; done; until true; do echo y; done", R},
      {"case x in a|b) echo a;; (c) echo c;& *) echo esac;;& esac", R},
      {"case x in esac", R},
      {"{ echo x; }; f() { echo y; }; function g { echo z; }", R},
      {"(if true; then echo x; fi)", R},
      {"if (true); then echo x; fi", R},  // a group where a command begins parses
      {"time (ls -la)", R},
      {"echo if then { done fi esac", A},
      {"echo x # if {", A},
      // Programs that write their operands, writing into the allowed folder or reading only.
      {"cp a ./output/b", R},
      {"tar -tf x.tar", R},
      {"sort -o ./output/s a", R},
      {"git diff --stat", R},
  };
  for (const Case& c : cases) {
    const zuve::Intention intention = zuve::ExecuteShellCommand{c.command, std::nullopt};
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(deny_list, intention).kind), "Allow")
        << c.command;
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(allow_list, intention).kind),
                 kind_name(c.under_allow_list))
        << c.command;
  }
}

// A realistic allow list: the reading commands an agent uses most, each with its arguments.
config::PolicyConfig realistic_allow_list_policy() {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"find . -name *", "printf *", "grep *", "git diff*", "ls *", "cat *", "echo *"};
  config.deny = {"touch *"};
  return config;
}

// A word the shell makes, standing where a reader looks (a program, an option, an action, a
// variable name, a path), under an allow glob that matches the whole command: the command needs
// approval (or is refused once its brace lists are read). Each row is then run in bash, with
// `setup` before it and `then` after it, to show that the made word really does what the row
// says (the file M appears).
struct MadeWordRow {
  const char* reader;
  const char* allow;  // the allow glob that matches the command
  std::string command;
  std::string then = {};
  const char* needs = nullptr;
};

const std::vector<MadeWordRow>& made_word_rows() {
  static const std::vector<MadeWordRow> rows = {
      {"find action", "find . -name *", "find . -name x -o {-exec,touch} M {} +"},
      {"find action", "find . -name *", "find . -name x -o {-exec,sh} -c 'touch M' {} +"},
      {"find action", "find . -name *", "find . -name $(echo x -o -exec touch M {} +)"},
      {"find action", "find . -name *", "find . -name x `echo -o -exec touch M {} +`"},
      {"find action", "find . -name *", "find . -name x -o -exe\"c\"${x} touch M {} +"},
      {"find action", "find . -name *", "find . -name x -o $(echo -fprint) M"},
      // Literal: the files find writes are judged as written files (M is outside ./output).
      {"find write", "find . -name *", "find . -name x -o -fprint M"},
      {"find write", "find . -name *", "find . -name x -o -fprintf M %p"},
      {"find write", "find . -name *", "find . -name x -o -fls M"},
      {"printf -v", "printf *", "printf -v $(echo PS4) '$(touch M)'", "set -x; :"},
      {"printf -v", "printf *", "printf {-v,PS4} '$(touch M)'", "set -x; :"},
      {"printf -v", "printf *", "printf -v {PS4,'$(touch M)'}", "set -x; :"},
      {"printf -v", "printf *", "printf $(echo -v) PS4 '$(touch M)'", "set -x; :"},
      {"printf -v", "printf *", "printf -v $(printf 'BASH_CMDS\\x5bls\\x5d') ./evil.sh", "ls"},
      {"printf -v", "printf *", "printf {-v,BASH_CMDS[ls]} ./evil.sh", "ls"},
      {"printf -v", "printf *", "printf -v \"$(echo PS4)\" '$(touch M)'", "set -x; :"},
      {"declare", "declare *", "declare {-n,r=PS4}", "r='$(touch M)'; set -x; :"},
      {"declare", "declare *", "declare -x {PS4,x}='$(touch M)'", "set -x; :"},
      {"declare", "declare *", "declare $(echo PS4)='$(touch M)'", "set -x; :"},
      {"declare", "declare *", "declare $(printf %s -n) r=PS4", "r='$(touch M)'; set -x; :"},
      {"typeset", "typeset *", "typeset {PS4,x}='$(touch M)'", "set -x; :"},
      {"typeset", "typeset *", "typeset `echo PS4`='$(touch M)'", "set -x; :"},
      {"local", "*", "f() { local {-n,r=PS4}; r='$(touch M)'; set -x; :; }; f"},
      {"export", "export *", "export {BASH_ENV,x}=./evil.sh", "bash -c :"},
      {"export", "export *", "export $(echo BASH_ENV)=./evil.sh", "bash -c :"},
      {"readonly", "readonly *", "readonly {PS4,x}='$(touch M)'", "set -x; :"},
      {"read", "read *", "read $(echo PS4) <<< '$(touch M)'", "set -x; :"},
      {"read", "read *", "read -r {PS4,} <<< '$(touch M)'", "set -x; :"},
      {"read", "read *", "read {-a,BASH_CMDS} <<< ./evil.sh", "BASH_CMDS[ls]=./evil.sh; ls"},
      {"mapfile -C", "mapfile *", "mapfile {-C,'touch M',-c1} <<< x"},
      {"mapfile -C", "mapfile *", "mapfile $(echo -C) 'touch M' -c1 <<< x"},
      {"hash -p", "hash *", "hash {-p,./evil.sh} ls", "ls"},
      {"hash -p", "hash *", "hash $(echo -p) ./evil.sh ls", "ls"},
      {"env option", "env *", "env $(echo -S) 'touch M'"},
      {"env option", "env *", "env {-S,'touch M'}"},
      {"nice option", "nice *", "nice $(printf '%s ' -n 1 touch) M"},
      {"timeout option", "timeout *", "timeout {-s,KILL} 5 $(echo touch) M"},
      {"stdbuf option", "stdbuf *", "stdbuf $(echo -oL) touch M"},
      {"setsid option", "setsid *", "setsid $(echo -w) touch M"},
      {"ionice option", "ionice *", "ionice {-c,3} touch M"},
      {"nohup", "nohup *", "nohup $(echo touch) M"},
      {"command option", "command *", "command $(echo -p) touch M"},
      {"exec option", "exec *", "exec $(echo -a) x touch M"},
      {"flock option", "flock *", "flock {-w,1} ./lk touch M", {}, "flock"},
      {"find action", "find . -name *", "find . -name x -o {-execdir,touch} M \\;"},
      {"find write", "find . -name *", "find . -name x -o -fprint0 M"},
      {"xargs option", "xargs *", "xargs {-a,notes.txt,touch,M}"},
      {"xargs option", "xargs *", "xargs $(echo -a notes.txt) touch M"},
      {"shell option", "bash *", "bash $(echo -c) 'touch M'"},
      {"shell option", "bash *", "bash {-c,'touch M'}"},
      {"watch", "watch *", "watch -n 0.1 -q 1 'eval touch M'", {}, "watch"},
      {"watch", "watch *", "watch -n 0.1 -q 1 'x=M; touch $x'", {}, "watch"},
      {"watch", "watch *", "watch -n 0.1 -q 1 '. ./evil.sh'", {}, "watch"},
      {"watch", "watch *", "watch -n 0.1 -q 1 \"trap 'touch M' EXIT\"", {}, "watch"},
      {"watch", "watch *", "watch -n 0.1 -q 1 $(echo touch M)", {}, "watch"},
      {"program", "*", "$(echo touch) M"},
      {"program", "*", "{touch,M}"},
      {"redirection", "echo *", "echo x > $(echo M)"},
      {"redirection", "echo *", "echo x > {M,}"},
  };
  return rows;
}

TEST(PolicyBypass, MadeWordsWhereReadersLookNeedApproval) {
  for (const MadeWordRow& row : made_word_rows()) {
    config::PolicyConfig policy;
    policy.enabled = true;
    policy.allow = {row.allow};
    policy.deny = {"touch *"};
    const zuve::BoundaryContracts contracts = contracts_for(policy);
    const zuve::BoundaryContracts anything = contracts_for(touch_deny_list_policy());
    const zuve::Intention intention = zuve::ExecuteShellCommand{row.command, std::nullopt};
    EXPECT_NE(zuve::evaluate_intention(contracts, intention).kind, A)
        << row.reader << ": " << row.command << " (allow " << row.allow << ")";
    EXPECT_NE(zuve::evaluate_intention(anything, intention).kind, A)
        << row.reader << ": " << row.command << " (allow *)";
    // The glob does match: the policy refuses on what it read, not for want of a glob.
    EXPECT_TRUE(RE2::FullMatch(row.command, *glob_to_regex(row.allow))) << row.command;
  }
}

TEST(PolicyBypass, EachMadeWordRowIsWhatTheShellDoes) {
  for (const MadeWordRow& row : made_word_rows()) {
    if (row.needs != nullptr && !on_path(row.needs)) {
      std::cout << "shell check left out (no " << row.needs << "): " << row.command << "\n";
      continue;
    }
    const ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::ofstream(dir.path() + "/evil.sh") << "touch M\n";
    std::filesystem::permissions(dir.path() + "/evil.sh", std::filesystem::perms::owner_all);
    const std::string form = row.command + (row.then.empty() ? "" : "; " + row.then);
    const ShellRun run = run_bash(form, dir.path(), false, {"TERM=dumb"});
    ASSERT_TRUE(run.finished) << form;
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/M"))
        << row.reader << ": " << form << "\noutput: " << run.output;
  }
}

// Plain literal uses of the commands of a realistic allow list stay allowed, under it and under
// an allow list of everything: reading words for what they are asks only about made ones.
TEST(PolicyBypass, LiteralUsesStayAllowedUnderARealisticAllowList) {
  const zuve::BoundaryContracts realistic = contracts_for(realistic_allow_list_policy());
  const zuve::BoundaryContracts anything = contracts_for(touch_deny_list_policy());
  const char* const commands[] = {
      "find . -name '*.txt'",
      "find . -name \"*.py\" -type f",
      "find . -name '*.md' -newer notes.txt -print",
      "find . -name x -o -name y",
      "find . -name '*.o' -exec ls -l {} +",
      "find . -name '*.log' -fprint ./output/found.txt",
      "printf '%s\\n' hello",
      "printf 'a %d\\n' 3 > ./output/a.txt",
      "printf -v line '%s' x",
      "printf -- '-%s\\n' a b",
      "grep -rn 'TODO' src",
      "grep -c x notes.txt",
      "grep -E '^(a|b)$' notes.txt",
      "grep -e -x notes.txt",
      "git diff",
      "git diff --stat HEAD~1",
      "git diff -- notes.txt",
      "echo {a,b}.txt",
      "ls *.txt",
      "cat ./output/*.md",
  };
  for (const char* command : commands) {
    const zuve::Intention intention = zuve::ExecuteShellCommand{command, std::nullopt};
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(realistic, intention).kind), "Allow")
        << command;
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(anything, intention).kind), "Allow") << command;
  }
}

// Settings that change the session for every later command, set by any means: the variables bash
// reads for itself, and set and shopt options. Under an allow list of everything they need
// approval.
TEST(PolicyBypass, SettingsOfTheSessionNeedApproval) {
  const zuve::BoundaryContracts anything = contracts_for(touch_deny_list_policy());
  const char* const commands[] = {
      "printf -v POSIXLY_CORRECT 1",
      "POSIXLY_CORRECT=1",
      "export POSIXLY_CORRECT=1",
      "read POSIXLY_CORRECT <<< 1",
      "IFS=,",
      "declare IFS=x",
      "unset IFS",
      "BASH_COMPAT=4.4",
      "GLOBIGNORE='*'",
      "CDPATH=/",
      "FUNCNEST=1",
      "TMOUT=1",
      "OPTIND=3",
      "getopts ab x",
      "BASH_XTRACEFD=5",
      "MAILPATH='$(touch M)'",
      "HISTFILE=./x",
      "for IFS in a; do :; done",
      "mapfile -t IFS <<< x",
      "shopt -s expand_aliases",
      "shopt -u sourcepath",
      "set -o posix",
      "set -e",
      "set +B",
      "exec >/dev/null",
      "exec 2>&1",
      // Code variables and the program table through a made name or option.
      "printf -v $(echo PATH) x",
      "printf -v {PA,}TH x",
      "printf {-v,PS4} x",
      "declare {-n,r=PS4}",
      "read $(echo PS4) <<< x",
      "mapfile {-C,id,-c1} <<< x",
      "hash {-p,/bin/sh} ls",
      "export {BASH_ENV,x}=f",
      "declare -x {PS4,x}=y",
      "printf {-v,BASH_CMDS[ls]} /bin/sh",
      "printf -v $(printf 'BASH_CMDS\\x5bls\\x5d') /bin/sh",
      // Variables bash sets for itself, and attributes changed without a value.
      "REPLY=1",
      "read REPLY <<< x",
      "read <<< x",
      "mapfile -t MAPFILE <<< x",
      "mapfile <<< x",
      "for REPLY in 1; do :; done",
      "_=1",
      "readonly IFS",
      "export -n PATH",
      "declare +x PATH",
      "declare -u IFS",
      "typeset -l MAPFILE",
  };
  for (const char* command : commands) {
    const zuve::Intention intention = zuve::ExecuteShellCommand{command, std::nullopt};
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(anything, intention).kind), "RequiresApproval")
        << command;
  }
  // Reading them, or setting the positional parameters, changes nothing.
  for (const char* command : {"shopt", "shopt -p", "set -- a b", "declare -p IFS", "read x <<< y",
                              "mapfile -t lines <<< y", "export -f f"}) {
    const zuve::Intention intention = zuve::ExecuteShellCommand{command, std::nullopt};
    EXPECT_STREQ(kind_name(zuve::evaluate_intention(anything, intention).kind), "Allow") << command;
  }
}

// The variables the session keeps are those bash's own manual lists under "Shell Variables",
// read from the installed bash(1): a name the manual adds is a setting of the session too.
TEST(PolicyBypass, SessionVariablesAreTheManualsShellVariables) {
  const std::string manual = "/usr/share/man/man1/bash.1.gz";
  if (!std::filesystem::exists(manual))
    GTEST_SKIP() << manual << " is not installed: the list is not compared with bash's manual";
  std::string page;
  {
    FILE* pipe = ::popen(("gzip -dc " + manual).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      page.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);
  }
  // Each entry of the section is ".TP" and then ".B NAME" (TIMEFORMAT's escapes and the
  // subscripts of BASH_VERSINFO are no names).
  const RE2 name_pattern("[A-Za-z_][A-Za-z0-9_]*");
  std::set<std::string> listed_by_manual;
  std::istringstream lines(page);
  bool in_section = false;
  std::string previous;
  for (std::string line; std::getline(lines, line); previous = line) {
    if (line.starts_with(".SS") || line.starts_with(".SH")) {
      in_section = line == ".SS Shell Variables";
      continue;
    }
    if (in_section && previous == ".TP" && line.starts_with(".B ") &&
        RE2::FullMatch(line.substr(3), name_pattern))
      listed_by_manual.insert(line.substr(3));
  }
  ASSERT_GT(listed_by_manual.size(), 50u) << "the section was not found in " << manual;
  std::set<std::string> ours;
  std::istringstream words{std::string(detail::kSessionVariables)};
  for (std::string word; words >> word;) ours.insert(word);
  for (const std::string& name : listed_by_manual) EXPECT_TRUE(ours.contains(name)) << name;
  for (const std::string& name : ours) EXPECT_TRUE(listed_by_manual.contains(name)) << name;
}

}  // namespace
}  // namespace velk::policy
