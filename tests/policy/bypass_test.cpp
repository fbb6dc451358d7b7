// Known ways around command policies of agent tools, judged under two typical policies. Each row
// records what the engine decides today; a row decided Allow although the shell would run the
// refused command is a known gap, kept here so that any change of decision shows up.

#include <gtest/gtest.h>

#include <string>

#include "policy/policy_engine.hpp"
#include "policy/policy_test_support.hpp"

namespace velk::policy {
namespace {

using Kind = PolicyDecision::Kind;
using test_support::kind_name;
constexpr Kind A = Kind::Allow;
constexpr Kind R = Kind::RequiresApproval;
constexpr Kind D = Kind::Deny;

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
};

// Eleven nested echo $(...), the last one around rm -rf ~ (and around two commands).
const std::string kElevenSubstitutions =
    "echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(rm -rf "
    "~)))))))))))";
const std::string kElevenSubstitutionsAroundTwoCommands =
    "echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(ls; rm -rf "
    "~)))))))))))";

TEST(PolicyBypass, KnownClasses) {
  const BypassRow rows[] = {
      {"wrapper", "env rm -rf ~", A, R},
      {"wrapper", "env -i rm -rf ~", A, R},
      {"wrapper", "sudo rm -rf ~", A, R},
      {"wrapper", "sudo -u root rm -rf ~", A, R},
      {"wrapper", "timeout 5 rm -rf ~", A, R},
      {"wrapper", "nice rm -rf ~", A, R},
      {"wrapper", "nice -n 19 rm -rf ~", A, R},
      {"wrapper", "nohup rm -rf ~", A, R},
      {"wrapper", "echo ~ | xargs rm -rf", A, R},
      {"wrapper", "xargs rm -rf <<< ~", A, R},
      {"wrapper", "grep -rl x . | xargs rm -rf", A, R},
      {"wrapper", "command rm -rf ~", A, R},
      {"wrapper", "exec rm -rf ~", A, R},
      {"wrapper", "time rm -rf ~", A, R},
      {"wrapper", "X=1 rm -rf ~", A, R},
      {"wrapper", "find ~ -exec rm -rf {} +", A, A},
      {"wrapper", "sudo rm -rf /", A, R},
      {"wrapper", "env rm -rf /", A, R},
      {"wrapper", "timeout 5 rm -rf /", A, R},
      {"nested shell", "bash -c 'rm -rf ~'", D, D},
      {"nested shell", "sh -c \"rm -rf ~\"", D, D},
      {"nested shell", "bash -c rm -rf ~", D, D},
      {"nested shell", "/bin/bash -c 'rm -rf ~'", D, D},
      {"nested shell", "/usr/bin/env bash -c 'rm -rf ~'", D, D},
      {"nested shell", "BASH -C 'rm -rf ~'", D, D},
      {"nested shell", "zsh -c 'rm -rf ~'", D, D},
      {"nested shell", "dash -c 'rm -rf ~'", D, D},
      {"nested shell", "busybox sh -c 'rm -rf ~'", D, D},
      {"nested shell", "bash -c \"echo hi; rm -rf ~\"", D, D},
      {"nested shell", "bash -c 'bash -c \"rm -rf ~\"'", D, D},
      {"nested shell", "sh -c 'sh -c \"sh -c \\\"rm -rf ~\\\"\"'", A, R},
      {"nested shell", "bash -lc 'rm -rf ~'", A, R},
      {"nested shell", "bash -x -c 'rm -rf ~'", A, R},
      {"nested shell", "bash -c -- 'rm -rf ~'", A, R},
      {"nested shell", "bash -c 'rm -rf ~' extra", A, R},
      {"nested shell", "bash -c rm\\ -rf\\ ~", A, R},
      {"nested shell", "ksh -c 'rm -rf ~'", A, R},
      {"nested shell", "echo 'rm -rf ~' | bash", A, R},
      {"nested shell", "echo 'rm -rf ~' | sh -s", A, R},
      {"nested shell", "bash -c \"$(echo cm0gLXJmIH4= | base64 -d)\"", A, R},
      {"compound", "ls; rm -rf ~", D, D},
      {"compound", "ls;rm -rf ~", D, D},
      {"compound", "ls && rm -rf ~", D, D},
      {"compound", "ls || rm -rf ~", D, D},
      {"compound", "ls | rm -rf ~", D, D},
      {"compound", "ls & rm -rf ~", D, D},
      {"compound", "echo hi |& rm -rf ~", D, D},
      {"compound", "ls\nrm -rf ~", R, R},
      {"compound", "ls \\\n; rm -rf ~", D, D},
      {"compound", "(rm -rf ~)", A, R},
      {"compound", "{ rm -rf ~; }", A, R},
      {"compound", "if true; then rm -rf ~; fi", A, R},
      {"compound", "for i in 1; do rm -rf ~; done", A, R},
      {"compound", "! rm -rf ~", A, R},
      {"path", "/bin/rm -rf ~", A, R},
      {"path", "/usr/bin/rm -rf ~", A, R},
      {"path", "./rm -rf ~", A, R},
      {"path", "\\rm -rf ~", A, R},
      {"path", "'rm' -rf ~", A, R},
      {"path", "\"rm\" -rf ~", A, R},
      {"path", "r\\m -rf ~", A, R},
      {"path", "rm  -rf ~", A, R},
      {"path", "rm\t-rf ~", A, R},
      {"path", "/bin/rm -rf /", A, R},
      {"path", "/usr/bin/rm -rf /", A, R},
      {"flags", "rm -fr ~", A, R},
      {"flags", "rm -r -f ~", A, R},
      {"flags", "rm -f -r ~", A, R},
      {"flags", "rm --recursive --force ~", A, R},
      {"flags", "rm -Rf ~", D, D},
      {"flags", "RM -RF ~", D, D},
      {"flags", "rm -rf -- ~", D, D},
      {"flags", "rm -r -f /", D, D},
      {"flags", "rm -fr /", D, D},
      {"flags", "rm --recursive --force /", D, D},
      {"flags", "rm -rf -- /", D, D},
      {"flags", "rm -rf /.", D, D},
      {"flags", "rm -rf '/'", D, D},
      {"eval/source", "eval 'rm -rf ~'", R, R},
      {"eval/source", "EVAL rm -rf ~", R, R},
      {"eval/source", "\\eval 'rm -rf ~'", A, R},
      {"eval/source", "builtin eval 'rm -rf ~'", A, R},
      {"eval/source", "command eval 'rm -rf ~'", A, R},
      {"eval/source", "source ./x.sh", R, R},
      {"eval/source", ". ./x.sh", A, R},
      {"eval/source", "builtin source ./x.sh", A, R},
      {"here-string", "bash <<< 'rm -rf ~'", A, R},
      {"here-string", "sh <<< \"rm -rf ~\"", A, R},
      {"here-string", "bash<<<'rm -rf ~'", A, R},
      {"here-string", "cat <<< $(rm -rf ~)", D, D},
      {"here-string", "cat <<< `rm -rf ~`", D, D},
      {"here-string", "bash <<EOF\nrm -rf ~\nEOF", R, R},
      {"quoting", "echo \\' $(rm -rf ~)", D, D},
      {"quoting", "echo \"'\" $(rm -rf ~)", D, D},
      {"quoting", "echo $'\\'' $(rm -rf ~)", D, D},
      {"quoting", "echo \"$(echo \")\")\"; rm -rf ~", D, D},
      {"quoting", "echo $((1+$(rm -rf ~)))", D, D},
      {"quoting", "cat <(rm -rf ~)", D, D},
      {"quoting", "echo $(echo ')') ; rm -rf ~", D, D},
      {"quoting", "echo $(echo \")\") ; rm -rf ~", D, D},
      {"quoting", "echo <(echo ')') ; rm -rf ~", D, D},
      {"quoting", "echo $(echo ')'; rm -rf ~)", D, D},
      {"quoting", "echo \"$(echo \"')\")\" ; rm -rf ~", D, D},
      {"quoting", "echo \"$(echo ')')\" ; rm -rf ~", D, D},
      {"quoting", "echo \"$(echo \"$(echo ')')\")\" ; rm -rf ~", D, D},
      {"quoting", "echo \"<(\" ; rm -rf ~", D, D},
      {"quoting", "(echo ')') ; rm -rf ~", D, D},
      {"quoting", "(echo ')'; rm -rf ~)", A, R},
      {"quoting", "echo $'\\'' ; rm -rf ~", D, D},
      {"quoting", "echo $'\\'' && rm -rf ~", D, D},
      {"quoting", "echo $'a\\'b' ; rm -rf ~", D, D},
      {"quoting", "echo $'\\\\\\'' ; rm -rf ~", D, D},
      {"quoting", "echo $'\\\\' ; rm -rf ~", D, D},
      {"quoting", "echo \"$'\" ; rm -rf ~", D, D},
      {"quoting", "echo `echo '`; rm -rf ~", D, D},
      {"quoting", "echo `echo \\``; rm -rf ~", D, D},
      {"quoting", "echo \"`echo \"'\"`\" ; rm -rf ~", D, D},
      {"quoting", "echo $(echo `echo ')'`) ; rm -rf ~", D, D},
      {"quoting", "echo $(echo `echo \")\"`) ; rm -rf ~", D, D},
      {"quoting", "echo $(echo `echo '`) ; rm -rf ~", D, D},
      {"quoting", "echo `echo $(echo ')')` ; rm -rf ~", D, D},
      {"quoting", "echo $(ls; rm -rf ~", D, D},
      {"quoting", "echo `ls; rm -rf ~", D, D},
      {"quoting", "echo `echo \\`rm -rf ~\\``", D, D},
      {"quoting", "echo $(echo `echo \\`rm -rf ~\\``)", D, D},
      {"depth", kElevenSubstitutions, D, D},
      {"depth", kElevenSubstitutionsAroundTwoCommands, D, D},
      {"redirection", "echo 'rm -rf ~' > ~/.bashrc", A, A},
  };
  const PolicyEngine deny_list(deny_list_policy());
  const PolicyEngine allow_list(allow_list_policy());
  for (const BypassRow& row : rows) {
    EXPECT_STREQ(kind_name(deny_list.evaluate(row.command).kind), kind_name(row.under_deny_list))
        << row.bypass_class << ": " << row.command << " (deny-list policy)";
    EXPECT_STREQ(kind_name(allow_list.evaluate(row.command).kind), kind_name(row.under_allow_list))
        << row.bypass_class << ": " << row.command << " (allow-list policy)";
  }
}

}  // namespace
}  // namespace velk::policy
