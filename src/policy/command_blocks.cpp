#include "policy/command_blocks.hpp"

#include <algorithm>
#include <array>

#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace velk::policy {

namespace {

struct LongOption {
  std::string_view command;
  std::string_view option;
  char32_t letter;
};

// Long options that count as option letters; every other long option is an argument.
constexpr std::array kLongOptions = {
    LongOption{"rm", "--recursive", U'r'},
    LongOption{"rm", "--force", U'f'},
    LongOption{"chmod", "--recursive", U'R'},
    LongOption{"chown", "--recursive", U'R'},
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::to_lower_ascii(a) == util::to_lower_ascii(b);
}

// Whether the character at text[pos] is white space; `next` is set past it.
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& next) {
  next = pos;
  return util::is_white_space(util::decode_utf8(text, next));
}

// The position of the first white space at or after pos, or the end.
std::size_t word_end(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  while (pos < text.size() && !white_space_at(text, pos, next)) pos = next;
  return pos;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t next = pos;
    const bool space = white_space_at(text, pos, next);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos = next;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::size_t count_chars(std::string_view word) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < word.size(); ++count) util::decode_utf8(word, pos);
  return count;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// What every test reads: the segment lower-cased in full and parsed into words.
struct SegmentView {
  std::string lower;
  ParsedCommand parsed;
};

constexpr std::string_view kForkBomb = ":(){:|:&};:";

constexpr std::array<std::string_view, 10> kContainerOptions = {
    "--privileged",        "--device",          "--pid=host",          "--pid host",
    "--cap-add=all",       "--cap-add all",     "--cap-add=sys_admin", "--cap-add sys_admin",
    "apparmor:unconfined", "apparmor=unconfined",
};

constexpr std::array<std::string_view, 4> kVolumeOptions = {"-v ", "-v=", "--volume ", "--volume="};
constexpr std::array<std::string_view, 2> kMountOptions = {"--mount ", "--mount="};

constexpr std::array<std::string_view, 8> kSensitivePaths = {
    "/etc", "/root", "/proc", "/sys", "/dev", "/boot", "/var/run/docker.sock", "/run/docker.sock",
};

// The text after each occurrence of `option`, white space skipped, up to the next white space.
// Each search resumes one character after the end of the previous occurrence.
std::vector<std::string_view> option_values(std::string_view lower, std::string_view option) {
  std::vector<std::string_view> values;
  std::size_t from = 0;
  while (from <= lower.size()) {
    const std::size_t found = lower.find(option, from);
    if (found == std::string_view::npos) break;
    const std::size_t after = found + option.size();
    const std::string_view rest = util::trim_white_space_start(lower.substr(after));
    values.push_back(rest.substr(0, word_end(rest, 0)));
    if (after >= lower.size()) break;
    from = after;
    util::decode_utf8(lower, from);
  }
  return values;
}

std::string_view normalise_mount_path(std::string_view path) {
  path = util::trim_white_space(path);
  while (!path.empty() && (path.front() == '\'' || path.front() == '"')) path.remove_prefix(1);
  while (!path.empty() && (path.back() == '\'' || path.back() == '"')) path.remove_suffix(1);
  return util::trim_white_space(path);
}

bool is_sensitive_mount(std::string_view path) {
  if (path == "/") return true;
  return std::any_of(kSensitivePaths.begin(), kSensitivePaths.end(), [&](std::string_view base) {
    return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
  });
}

std::vector<std::string_view> host_mount_paths(std::string_view lower) {
  std::vector<std::string_view> paths;
  for (std::string_view option : kVolumeOptions) {
    for (std::string_view volume : option_values(lower, option)) {
      const std::size_t colon = volume.find(':');
      if (colon != std::string_view::npos && colon > 0) paths.push_back(volume.substr(0, colon));
    }
  }
  for (std::string_view option : kMountOptions) {
    for (std::string_view mount : option_values(lower, option)) {
      std::size_t start = 0;
      while (start <= mount.size()) {
        std::size_t comma = mount.find(',', start);
        if (comma == std::string_view::npos) comma = mount.size();
        const std::string_view piece = mount.substr(start, comma - start);
        for (std::string_view key : {std::string_view("source="), std::string_view("src=")}) {
          if (piece.starts_with(key) && piece.size() > key.size()) paths.push_back(piece.substr(key.size()));
        }
        start = comma + 1;
      }
    }
  }
  return paths;
}

bool docker_escape(const SegmentView& s) {
  if (!contains(s.lower, "docker")) return false;
  for (std::string_view option : kContainerOptions) {
    if (contains(s.lower, option)) return true;
  }
  const std::vector<std::string_view> paths = host_mount_paths(s.lower);
  return std::any_of(paths.begin(), paths.end(),
                     [](std::string_view path) { return is_sensitive_mount(normalise_mount_path(path)); });
}

bool any_arg(const ParsedCommand& p, bool (*test)(std::string_view)) {
  return std::any_of(p.args.begin(), p.args.end(), [&](const std::string& a) { return test(a); });
}

struct Block {
  bool (*applies)(const SegmentView&);
  std::string_view message;
};

// In the order tested; the first that applies gives its message.
const std::array kBlocks = {
    Block{[](const SegmentView& s) { return contains(s.lower, kForkBomb); }, "Blocked: Fork bomb"},
    Block{[](const SegmentView& s) { return contains(s.lower, "mkfs."); }, "Blocked: Filesystem formatting"},
    Block{[](const SegmentView& s) { return contains(s.lower, "> /dev/sda"); }, "Blocked: Disk overwrite"},
    Block{[](const SegmentView& s) {
            const ParsedCommand& p = s.parsed;
            return p.command == "rm" && p.has_flag(U'r') && p.has_flag(U'f') && (p.has_arg("/") || p.has_arg("/*"));
          },
          "Blocked: Recursive deletion of root filesystem"},
    Block{[](const SegmentView& s) {
            const ParsedCommand& p = s.parsed;
            return p.command == "dd" &&
                   any_arg(p, [](std::string_view a) {
                     return starts_with(a, "if=/dev/zero") || starts_with(a, "if=/dev/random");
                   }) &&
                   any_arg(p, [](std::string_view a) { return starts_with(a, "of=/dev/sd"); });
          },
          "Blocked: Disk overwrite"},
    Block{[](const SegmentView& s) {
            const ParsedCommand& p = s.parsed;
            return p.command == "chmod" && (p.has_flag(U'r') || p.has_flag(U'R')) && p.has_arg("777") &&
                   p.has_arg("/");
          },
          "Blocked: Recursive permission change on root"},
    Block{[](const SegmentView& s) {
            const ParsedCommand& p = s.parsed;
            return p.command == "chown" && (p.has_flag(U'r') || p.has_flag(U'R')) && p.has_arg("/");
          },
          "Blocked: Recursive ownership change on root"},
    Block{docker_escape, "Blocked: Docker privilege escalation (container escape to host root)"},
    Block{[](const SegmentView& s) { return contains(s.lower, "nsenter") && contains(s.lower, "-t 1"); },
          "Blocked: nsenter into PID 1 (host namespace escape)"},
};

}  // namespace

bool ParsedCommand::has_arg(std::string_view arg) const {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

ParsedCommand parse_command_words(std::string_view segment) {
  ParsedCommand parsed;
  const std::vector<std::string_view> words = split_words(segment);
  if (words.empty()) return parsed;
  parsed.command = util::to_lower_ascii(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (count_chars(word) == 1) {
      parsed.args.push_back(util::to_lower_ascii(word));
    } else if (word.starts_with("--")) {
      const auto known = std::find_if(kLongOptions.begin(), kLongOptions.end(), [&](const LongOption& o) {
        return o.command == parsed.command && equals_ignoring_ascii_case(o.option, word);
      });
      if (known != kLongOptions.end()) {
        parsed.flags.insert(known->letter);
      } else {
        parsed.args.push_back(util::to_lower_ascii(word));
      }
    } else if (word.starts_with("-")) {
      for (std::size_t pos = 1; pos < word.size();) {
        char32_t letter = util::decode_utf8(word, pos);
        if (letter >= U'A' && letter <= U'Z') letter += 32;
        parsed.flags.insert(letter);
      }
    } else {
      parsed.args.push_back(util::to_lower_ascii(word));
    }
  }
  return parsed;
}

std::string command_word(std::string_view segment) {
  const std::string_view rest = util::trim_white_space_start(segment);
  return util::to_lower_ascii(rest.substr(0, word_end(rest, 0)));
}

std::optional<std::string> check_builtin_blocks(std::string_view segment) {
  const SegmentView view{util::to_lower_full(segment), parse_command_words(segment)};
  for (const Block& block : kBlocks) {
    if (block.applies(view)) return std::string(block.message);
  }
  return std::nullopt;
}

}  // namespace velk::policy
