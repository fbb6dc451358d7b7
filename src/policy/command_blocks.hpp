#pragma once
// The built-in blocks: commands that destroy a disk or file system, take permissions or ownership
// of the whole tree, or let a container or process escape to the host. They apply to each
// segment after the deny globs and before the approval and allow globs, so an allow glob that
// matches such a segment does not let it through (PolicyEngine.OrderOfTheChecksInASegment).

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::policy {

// A segment read as a command word, its arguments and its option letters.
struct ParsedCommand {
  std::string command;            // first word, ASCII letters lower-cased; empty without words
  std::vector<std::string> args;  // non-option words (and unknown long options), ASCII lower-cased
  std::set<char32_t> flags;       // option letters

  bool has_flag(char32_t letter) const { return flags.contains(letter); }
  bool has_arg(std::string_view arg) const;
};

// Splits at runs of Unicode white space; quotes are not interpreted. Has no error result.
ParsedCommand parse_command_words(std::string_view segment);

// The command word alone: the first word, ASCII letters lower-cased (as parse_command_words).
std::string command_word(std::string_view segment);
// Whether that word is one of `lower` (ASCII letters in lower case); a longer word is not copied.
bool command_word_in(std::string_view segment, std::initializer_list<std::string_view> lower);

// Whether the volume (-v, --volume) or mount (--mount source=/src=) options of a lower-cased
// segment name a sensitive host path: "/", or /etc, /root, /proc, /sys, /dev, /boot,
// /var/run/docker.sock, /run/docker.sock, alone or followed by "/". Linear in the text.
bool mounts_sensitive_host_path(std::string_view lower);

// The message of the first block that applies to a trimmed, non-empty segment, else nothing.
std::optional<std::string> check_builtin_blocks(std::string_view segment);

}  // namespace velk::policy
