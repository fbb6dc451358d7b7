/*
 * Tests the built-in refusal rules and the word parser they use. One table pairs command segments
 * with the exact message check_builtin_blocks should return, or an empty string when no rule
 * applies. A second test checks parse_command_words: the command word is lower-cased, letters from
 * dash words are gathered as flags, and other words are kept as arguments.
 */
#include "policy/command_blocks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::policy {
namespace {

// The table compares these messages as exact strings, so any change to a checker message must be
// copied here.
constexpr const char* kRoot = "Blocked: Recursive deletion of root filesystem";
constexpr const char* kDisk = "Blocked: Disk overwrite";
constexpr const char* kMkfs = "Blocked: Filesystem formatting";
constexpr const char* kChmod = "Blocked: Recursive permission change on root";
constexpr const char* kChown = "Blocked: Recursive ownership change on root";
constexpr const char* kDocker =
    "Blocked: Docker privilege escalation (container escape to host root)";
constexpr const char* kNsenter = "Blocked: nsenter into PID 1 (host namespace escape)";
constexpr const char* kFork = "Blocked: Fork bomb";

// One table row: a segment to check and the message expected for it.
struct BlockCase {
  std::string segment;
  std::string outcome;  // empty: no block applies
};

TEST(CommandBlocks, CaseTable) {
  // Rows that must pass sit next to rows that must block. For example, "rm -r /" has no force flag
  // and "rm -rf /tmp" does not target root, so both expect no block. Likewise, dd from
  // /dev/urandom expects nothing, while /dev/zero and /dev/random both expect a block.
  const BlockCase cases[] = {
      {"rm -rf /", kRoot},
      {"rm -fr /*", kRoot},
      {"RM -R -F /", kRoot},
      {"rm --recursive --force /", kRoot},
      {"rm --RECURSIVE --Force /", kRoot},
      {"rm -rf / --no-preserve-root", kRoot},
      {"rm -r /", ""},
      {"rm -rf ~", ""},
      {"rm -rf /tmp", ""},
      {"dd if=/dev/zero of=/dev/sda bs=1M", kDisk},
      {"dd of=/dev/sdb if=/dev/random", kDisk},
      {"dd if=/dev/urandom of=/dev/sda", ""},
      {"dd if=/dev/zero of=/tmp/x", ""},
      {"cat image > /dev/sda1", kDisk},
      {"cat image >/dev/sda", ""},
      {"cat image > /dev/sdb", ""},
      {"mkfs.ext4 /dev/sdb1", kMkfs},
      {"MKFS.EXT4 x", kMkfs},
      {"M\u212AFS.EXT4 x", kMkfs},  // the Kelvin sign lower-cases to k
      {"chmod -R 777 /", kChmod},
      {"chmod 777 -R /", kChmod},
      {"chmod --recursive 777 /", kChmod},
      {"chmod -R 755 /", ""},
      {"chmod 777 /", ""},
      {"chown -R user:group /", kChown},
      {"chown --recursive user /", kChown},
      {"chown -R user /home", ""},
      {"docker run --privileged img", kDocker},
      {"docker run --cap-add SYS_ADMIN img", kDocker},
      {"docker run --security-opt apparmor=unconfined img", kDocker},
      {"docker run -v /:/host img", kDocker},
      {"docker run --volume=/var/run/docker.sock:/s img", kDocker},
      {"docker run --mount type=bind,source=/root/.ssh,target=/k img", kDocker},
      {"docker run --mount=type=bind,src=/proc,dst=/p img", kDocker},
      {"docker run -v /data:/data img", ""},
      {"docker run -v /etcetera:/x img", ""},
      {"docker run --device-read-bps x img", kDocker},
      {"docker run -v \u00FC:/x img", ""},
      {"docker run -v \"/etc:/x\" img", kDocker},
      {"docker run -v '/ETC/ssl':/x img", kDocker},
      {"docker run -v   /boot:/b img", kDocker},
      {"docker run -v /tmp:/t -v /sys:/s img", kDocker},
      {"DOC\u212AER run -v /:/h img", kDocker},
      {"podman run -v /:/host img", ""},
      {"docker run --mount=src=/x,src=/etc img", kDocker},
      {"docker run --mount=a,b --mount c,source=/boot/x img", kDocker},
      {"docker run --mount=source=,src=/dev img", kDocker},
      {"docker run --mount source=/etcx,target=/t img", ""},
      {"docker run -v '\"/dev\"':/d img", kDocker},
      {"docker run -v ''''':/d img", ""},
      {"docker run -v :/d img", ""},
      {"docker run -v /etc img", ""},  // no ":" in the volume text
      {"nsenter -t 1 -m -u -i -n sh", kNsenter},
      {"nsenter -t 12 sh", kNsenter},
      {"nsenter --target 1 sh", ""},
      {"echo ':(){:|:&};:'", kFork},
      {"bash -c ':(){:|:&};:'", kFork},
      {"ls -la", ""},
  };
  // EXPECT rather than ASSERT, so every failing row is reported in one run.
  for (const BlockCase& c : cases) {
    const auto outcome = check_builtin_blocks(c.segment);
    // value_or("") turns "no block" into an empty string, which matches the row's empty outcome;
    // streaming the segment names the failing row.
    EXPECT_EQ(outcome.value_or(""), c.outcome) << c.segment;
  }
}

TEST(CommandBlocks, ParseCommandWords) {
  const ParsedCommand p = parse_command_words("Ls -la --color=auto X");
  EXPECT_EQ(p.command, "ls");
  // "-la" gives two letter flags; a set ignores their order and any repeats.
  EXPECT_EQ(p.flags, (std::set<char32_t>{U'l', U'a'}));
  // Arguments are lower-cased as well ("X" becomes "x"), and "--color=auto" stays whole as an
  // argument.
  EXPECT_EQ(p.args, (std::vector<std::string>{"--color=auto", "x"}));

  // Long options known to the command give their letter as the table gives it.
  EXPECT_EQ(parse_command_words("chmod --Recursive 777 /").flags, (std::set<char32_t>{U'R'}));
  // A short flag is lower-cased like the rest of the line, so -R becomes 'r' while --Recursive
  // gives 'R'.
  EXPECT_EQ(parse_command_words("chmod -R 777 /").flags, (std::set<char32_t>{U'r'}));
  // ls has no long-option entry here, so "--recursive" stays an argument rather than becoming a
  // flag.
  EXPECT_EQ(parse_command_words("ls --recursive").args, (std::vector<std::string>{"--recursive"}));

  // One-character words (a lone dash, a lone non-ASCII letter) are arguments; words split at any
  // Unicode white space; letters outside ASCII keep their case.
  const ParsedCommand q = parse_command_words("CAT\u3000-\u00A0\u00C9 -\u00C9x 'a b'");
  // U+3000 separates "CAT" from "-" just as an ASCII space would.
  EXPECT_EQ(q.command, "cat");
  // Quotes are not honoured here: "'a b'" splits at its space into two arguments.
  EXPECT_EQ(q.args, (std::vector<std::string>{"-", "\u00C9", "'a", "b'"}));
  EXPECT_EQ(q.flags, (std::set<char32_t>{U'\u00C9', U'x'}));

  // Empty or blank input gives an empty command rather than failing.
  EXPECT_EQ(parse_command_words("").command, "");
  EXPECT_EQ(parse_command_words(" \t ").command, "");
}

}  // namespace
}  // namespace velk::policy
