#include "policy/segment_collection.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "policy/line_words.hpp"
#include "policy/shell_segments.hpp"

namespace velk::policy {

namespace {

// The bytes of work items taken apart for one command: this many for each byte of it, and this
// many more.
constexpr std::size_t kWorkPerByte = 16;
constexpr std::size_t kWorkFloor = 64 * 1024;

// Whether the text holds the word "case": a case command inside a substitution ends its patterns
// with ")", which this reading takes for the end of the substitution, as the shell does not.
bool holds_case_word(std::string_view text) {
  const auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = text.find("case"); i != std::string_view::npos;
       i = text.find("case", i + 1)) {
    if ((i == 0 || !word_char(text[i - 1])) && (i + 4 >= text.size() || !word_char(text[i + 4])))
      return true;
  }
  return false;
}

// Whether the text compares with an arithmetic operator inside [[ ]]: both sides are evaluated
// as arithmetic, a name for its value as an expression in its own right. The whole text is
// looked at, since a [[ ]] that holds && or || is split into segments here, and escaped line
// breaks are joined first, as the shell joins them.
bool double_bracket_arithmetic(std::string_view text) {
  if (text.find('[') == std::string_view::npos) return false;
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else {
      joined += text[i];
    }
  }
  const std::size_t open = joined.find("[[");
  if (open == std::string_view::npos) return false;
  for (std::string_view op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}) {
    if (joined.find(op, open) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a text left whole at the nesting limit would run more than one plain command.
bool holds_more(std::string_view text) {
  const std::vector<std::string_view> segments = split_segments(text);
  return segments.size() > 1 ||
         (segments.size() == 1 && (!command_substitutions(segments[0]).empty() ||
                                   nested_shell_command(segments[0]).has_value()));
}

}  // namespace

namespace {

// Takes a command apart for collect_segments: texts wait on a stack of work items, each taken
// apart once into its segments, and each segment collected with its reading pushes what it runs
// in turn.
class SegmentCollector {
 public:
  explicit SegmentCollector(std::string_view whole_command)
      : stack_{{whole_command, 0}},
        // Nested texts overlap (a nested shell's script holds its substitutions, and is read both
        // as written and unquoted), so the work is bounded as a whole too: what would take more
        // is not taken apart, and so not allowed.
        budget_(kWorkPerByte * whole_command.size() + kWorkFloor) {}

  CollectedSegments run() && {
    while (!stack_.empty()) {
      const WorkItem item = stack_.back();
      stack_.pop_back();
      // A text taken apart once has given all its segments, and they all they push.
      if (!taken_.insert(item.text).second) continue;
      if (stops_before(item)) {
        if (out_.first_beyond_limit == std::string_view::npos)
          out_.first_beyond_limit = out_.segments.size();
        add(item.text, CommandReading{});
        break;
      }
      budget_ -= item.text.size();
      if (double_bracket_arithmetic(item.text)) out_.needs_approval = true;
      if (item.depth >= kNestingLimit) {
        keep_whole(item.text);
      } else {
        for (std::string_view segment : split_segments(item.text)) {
          collect(segment, item.depth, item.given_unknown_words);
          if (done_) break;
        }
      }
      if (done_) break;
    }
    return std::move(out_);
  }

 private:
  struct WorkItem {
    std::string_view text;
    int depth;
    bool given_unknown_words = false;  // its command runs with words appended unseen (xargs)
  };

  void add(std::string_view segment, CommandReading reading) {
    out_.segments.push_back(segment);
    out_.readings.push_back(std::move(reading));
  }

  // Whether taking the item apart would overrun the budget, or would not show what the shell
  // runs: backquotes nested by escaping in a nested text (a script unquoted, a substitution) are
  // re-read by the shell after it strips the backslashes, so what they run is not a piece of it.
  bool stops_before(const WorkItem& item) const {
    return item.text.size() > budget_ || (item.depth > 0 && nests_escaped_backquotes(item.text));
  }

  // A text at the nesting limit is judged whole, as one plain command; the first that would run
  // more than that is marked.
  void keep_whole(std::string_view text) {
    if (!seen_.insert(text).second) return;
    CommandReading reading = read_command(text, out_.texts, words_);
    if (out_.first_beyond_limit == std::string_view::npos &&
        (holds_more(text) || !reading.further.empty())) {
      out_.first_beyond_limit = out_.segments.size();
      done_ = true;
    }
    reading.further.clear();
    add(text, std::move(reading));
  }

  // Reads a segment not seen before, pushes what it runs one level deeper, and adds it.
  void collect(std::string_view segment, int depth, bool given_unknown_words) {
    if (!seen_.insert(segment).second) return;
    CommandReading reading = read_command(segment, out_.texts, words_);
    if (reading.too_deep) {
      done_ = true;
      add(segment, std::move(reading));
      return;
    }
    if (given_unknown_words) reading.unknown_words = true;
    // Pushed first, so taken after the segment's substitutions and nested shell: what the
    // written text shows keeps its place in the order of judging.
    for (auto it = reading.further.rbegin(); it != reading.further.rend(); ++it) {
      if (seen_.contains(*it)) continue;
      const bool unknown =
          std::find(reading.given_unknown_words.begin(), reading.given_unknown_words.end(), *it) !=
          reading.given_unknown_words.end();
      stack_.push_back({*it, depth + 1, unknown});
    }
    // What the segment runs spelled as the shell passes it on (quotes taken away, redirections
    // out of the way) is read for a nested shell too, as the segment is: sh>/dev/null -c 'x'
    // runs x as sh -c 'x' does.
    for (const std::string& view : reading.views) {
      const std::optional<std::string_view> nested = nested_shell_command(view);
      if (!nested || seen_.contains(*nested)) continue;
      out_.texts.emplace_back(*nested);
      stack_.push_back({out_.texts.back(), depth + 1});
    }
    for (std::string_view substitution : command_substitutions(segment)) {
      if (holds_case_word(substitution)) reading.needs_approval = true;
      if (!seen_.contains(substitution)) stack_.push_back({substitution, depth + 1});
    }
    if (const auto nested = nested_shell_command(segment); nested && !seen_.contains(*nested)) {
      stack_.push_back({*nested, depth + 1});
    }
    add(segment, std::move(reading));
  }

  CollectedSegments out_;
  std::vector<WorkItem> stack_;
  std::unordered_set<std::string_view> seen_;   // segments collected
  std::unordered_set<std::string_view> taken_;  // work items taken apart
  LineWordsCache words_;
  // A segment is collected that the command is refused at, whatever comes after it.
  bool done_ = false;
  std::size_t budget_;
};

}  // namespace

CollectedSegments collect_segments(std::string_view whole_command) {
  return SegmentCollector(whole_command).run();
}

}  // namespace velk::policy
