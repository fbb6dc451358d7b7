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

// The position of the first white space at or after pos, or the end. ASCII bytes are told apart
// without decoding.
std::size_t word_end(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) break;
      ++pos;
      continue;
    }
    if (white_space_at(text, pos, next)) break;
    pos = next;
  }
  return pos;
}

// The first word of a segment, as written.
std::string_view first_word(std::string_view segment) {
  const std::string_view rest = util::trim_white_space_start(segment);
  return rest.substr(0, word_end(rest, 0));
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

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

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
    "--privileged",        "--device",
    "--pid=host",          "--pid host",
    "--cap-add=all",       "--cap-add all",
    "--cap-add=sys_admin", "--cap-add sys_admin",
    "apparmor:unconfined", "apparmor=unconfined",
};

constexpr std::array<std::string_view, 4> kVolumeOptions = {"-v ", "-v=", "--volume ", "--volume="};
constexpr std::array<std::string_view, 2> kMountOptions = {"--mount ", "--mount="};

constexpr std::array<std::string_view, 8> kSensitivePaths = {
    "/etc", "/root", "/proc", "/sys", "/dev", "/boot", "/var/run/docker.sock", "/run/docker.sock",
};

bool is_quote(char c) {
  return c == '\'' || c == '"';
}

bool is_sensitive_mount(std::string_view path) {
  if (path == "/") return true;
  return std::any_of(kSensitivePaths.begin(), kSensitivePaths.end(), [&](std::string_view base) {
    return path == base ||
           (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
  });
}

// Finds the host mount paths of the volume and mount options and tells whether one is sensitive.
// The value of an option occurrence runs from after the option (white space skipped) to the next
// white space, and each search resumes one character after the end of the previous occurrence.
// Values of nearby occurrences overlap, so the next white space, ":", "," and the start of each
// run of quote characters are looked up in tables built once: the scan stays linear in the text.
class MountScan {
 public:
  explicit MountScan(std::string_view lower)
      : lower_(lower),
        next_space_(lower.size() + 1, lower.size()),
        next_colon_(lower.size() + 1, lower.size()),
        next_comma_(lower.size() + 1, lower.size()),
        quote_run_start_(lower.size() + 1, 0),
        comma_seen_(lower.size(), false) {
    const std::size_t n = lower.size();
    std::vector<bool> space(n, false);
    for (std::size_t pos = 0, next = 0; pos < n; pos = next)
      space[pos] = white_space_at(lower, pos, next);
    for (std::size_t i = n; i-- > 0;) {
      next_space_[i] = space[i] ? i : next_space_[i + 1];
      next_colon_[i] = lower[i] == ':' ? i : next_colon_[i + 1];
      next_comma_[i] = lower[i] == ',' ? i : next_comma_[i + 1];
    }
    for (std::size_t e = 1; e <= n; ++e)
      quote_run_start_[e] = is_quote(lower[e - 1]) ? quote_run_start_[e - 1] : e;
    quote_run_start_[0] = 0;
  }

  bool any_sensitive() {
    for (std::string_view option : kVolumeOptions) {
      if (scan(option, &MountScan::volume_sensitive)) return true;
    }
    for (std::string_view option : kMountOptions) {
      if (scan(option, &MountScan::mount_sensitive)) return true;
    }
    return false;
  }

 private:
  bool scan(std::string_view option, bool (MountScan::*sensitive)(std::size_t)) {
    std::size_t from = 0;
    while (from <= lower_.size()) {
      const std::size_t found = lower_.find(option, from);
      if (found == std::string_view::npos) return false;
      const std::size_t after = found + option.size();
      const std::size_t value =
          lower_.size() - util::trim_white_space_start(lower_.substr(after)).size();
      if ((this->*sensitive)(value)) return true;
      if (after >= lower_.size()) return false;
      from = after;
      util::decode_utf8(lower_, from);
    }
    return false;
  }

  // A volume text with a ":" after a non-empty part: that part is the host path.
  bool volume_sensitive(std::size_t value) {
    const std::size_t colon = next_colon_[value];
    return colon < next_space_[value] && colon > value && path_sensitive(value, colon);
  }

  // Each comma-separated piece "source=..." or "src=..." names a host path. A comma already
  // seen was reached from an earlier value of the same word, which went on to the word's end.
  bool mount_sensitive(std::size_t value) {
    const std::size_t end = next_space_[value];
    if (piece_sensitive(value, end)) return true;
    for (std::size_t comma = next_comma_[value]; comma < end && !comma_seen_[comma];
         comma = next_comma_[comma + 1]) {
      comma_seen_[comma] = true;
      if (piece_sensitive(comma + 1, end)) return true;
    }
    return false;
  }

  bool piece_sensitive(std::size_t start, std::size_t value_end) {
    const std::size_t end = std::min(next_comma_[start], value_end);
    const std::string_view piece = lower_.substr(start, end - start);
    for (std::string_view key : {std::string_view("source="), std::string_view("src=")}) {
      if (piece.starts_with(key) && piece.size() > key.size() &&
          path_sensitive(start + key.size(), end))
        return true;
    }
    return false;
  }

  // The path [start, end) with the quote characters at both ends removed. It holds no white
  // space (a value ends at white space), so trimming it changes nothing.
  bool path_sensitive(std::size_t start, std::size_t end) {
    while (start < end && is_quote(lower_[start])) ++start;
    end = std::max(start, quote_run_start_[end]);
    return is_sensitive_mount(lower_.substr(start, end - start));
  }

  std::string_view lower_;
  std::vector<std::size_t> next_space_;
  std::vector<std::size_t> next_colon_;
  std::vector<std::size_t> next_comma_;
  std::vector<std::size_t> quote_run_start_;  // for an end position: where its run of quotes begins
  std::vector<bool> comma_seen_;
};

bool docker_escape(const SegmentView& s) {
  if (!contains(s.lower, "docker")) return false;
  for (std::string_view option : kContainerOptions) {
    if (contains(s.lower, option)) return true;
  }
  return mounts_sensitive_host_path(s.lower);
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
    Block{[](const SegmentView& s) { return contains(s.lower, "mkfs."); },
          "Blocked: Filesystem formatting"},
    Block{[](const SegmentView& s) { return contains(s.lower, "> /dev/sda"); },
          "Blocked: Disk overwrite"},
    Block{[](const SegmentView& s) {
            const ParsedCommand& p = s.parsed;
            return p.command == "rm" && p.has_flag(U'r') && p.has_flag(U'f') &&
                   (p.has_arg("/") || p.has_arg("/*"));
          },
          "Blocked: Recursive deletion of root filesystem"},
    Block{[](const SegmentView& s) {
            const ParsedCommand& p = s.parsed;
            return p.command == "dd" &&
                   any_arg(p,
                           [](std::string_view a) {
                             return starts_with(a, "if=/dev/zero") ||
                                    starts_with(a, "if=/dev/random");
                           }) &&
                   any_arg(p, [](std::string_view a) { return starts_with(a, "of=/dev/sd"); });
          },
          "Blocked: Disk overwrite"},
    Block{[](const SegmentView& s) {
            const ParsedCommand& p = s.parsed;
            return p.command == "chmod" && (p.has_flag(U'r') || p.has_flag(U'R')) &&
                   p.has_arg("777") && p.has_arg("/");
          },
          "Blocked: Recursive permission change on root"},
    Block{[](const SegmentView& s) {
            const ParsedCommand& p = s.parsed;
            return p.command == "chown" && (p.has_flag(U'r') || p.has_flag(U'R')) && p.has_arg("/");
          },
          "Blocked: Recursive ownership change on root"},
    Block{docker_escape, "Blocked: Docker privilege escalation (container escape to host root)"},
    Block{[](const SegmentView& s) {
            return contains(s.lower, "nsenter") && contains(s.lower, "-t 1");
          },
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
      const auto known =
          std::find_if(kLongOptions.begin(), kLongOptions.end(), [&](const LongOption& o) {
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

bool mounts_sensitive_host_path(std::string_view lower) {
  return MountScan(lower).any_sensitive();
}

std::string command_word(std::string_view segment) {
  return util::to_lower_ascii(first_word(segment));
}

bool command_word_in(std::string_view segment, std::initializer_list<std::string_view> lower) {
  const std::string_view word = first_word(segment);
  return std::any_of(lower.begin(), lower.end(), [&](std::string_view name) {
    return word.size() == name.size() && util::to_lower_ascii(word) == name;
  });
}

std::optional<std::string> check_builtin_blocks(std::string_view segment) {
  // Only the tests of rm, dd, chmod and chown read the arguments: a segment of another command
  // (which may hold a great many words) is not split into them.
  // Only those tests compare the command word, so another one is left out of the view.
  const bool reads_words = command_word_in(segment, {"rm", "dd", "chmod", "chown"});
  // Most segments are ASCII, whose full lower-casing is the ASCII one.
  const bool ascii = std::all_of(segment.begin(), segment.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const SegmentView view{ascii ? util::to_lower_ascii(segment) : util::to_lower_full(segment),
                         reads_words ? parse_command_words(segment) : ParsedCommand{}};
  for (const Block& block : kBlocks) {
    if (block.applies(view)) return std::string(block.message);
  }
  return std::nullopt;
}

}  // namespace velk::policy
