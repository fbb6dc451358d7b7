// Fuzzes the shell-command policy with arbitrary command bytes: every input gets a decision, every
// collected segment is a piece of the input, and the hand-found nested-shell capture agrees with
// the regular-expression engine's own capture.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "policy/command_blocks.hpp"
#include "policy/policy_engine.hpp"
#include "policy/shell_segments.hpp"
#include "util/utf8.hpp"

namespace {

using velk::config::PolicyConfig;
using velk::policy::PolicyDecision;
using velk::policy::PolicyEngine;

const PolicyEngine& listed_engine() {
  static const PolicyEngine engine([] {
    PolicyConfig config;
    config.enabled = true;
    config.allow = {"ls *", "cat *", "echo *", "bash -c *", "(*)"};
    config.deny = {"rm -rf *", "curl *"};
    config.require_approval = {"git push*"};
    return config;
  }());
  return engine;
}

const PolicyEngine& open_engine() {
  static const PolicyEngine engine([] {
    PolicyConfig config;
    config.enabled = true;
    config.allow = {"*"};
    return config;
  }());
  return engine;
}

void check(bool condition) {
  if (!condition) std::abort();
}

void check_decision(const PolicyDecision& decision) {
  check((decision.kind == PolicyDecision::Kind::Deny) == !decision.message.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string command(reinterpret_cast<const char*>(data), size);

  check_decision(listed_engine().evaluate(command));
  const PolicyDecision open = open_engine().evaluate(command);
  check_decision(open);
  // With no deny globs only a built-in block refuses.
  if (open.kind == PolicyDecision::Kind::Deny) check(open.message.starts_with("Blocked: "));

  if (!velk::util::is_valid_utf8(command)) return 0;
  const std::string_view whole = velk::util::trim_white_space(command);
  for (std::string_view segment : velk::policy::collect_segments(whole)) {
    check(segment.data() >= whole.data() && segment.data() + segment.size() <= whole.data() + whole.size());
    velk::policy::check_builtin_blocks(segment);
  }
  velk::policy::parse_command_words(command);

  if (size <= 4096) {
    static const re2::RE2 reference(velk::policy::shell_wrapper_pattern(), [] {
      re2::RE2::Options options;
      options.set_log_errors(false);
      return options;
    }());
    re2::StringPiece expected;
    const bool matched = re2::RE2::PartialMatch(command, reference, &expected);
    const auto got = velk::policy::shell_wrapper_capture(command);
    check(matched == got.has_value());
    if (matched) check(expected.data() == got->data() && expected.size() == got->size());
  }
  return 0;
}
