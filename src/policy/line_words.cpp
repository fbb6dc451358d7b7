#include "policy/line_words.hpp"

#include <array>
#include <string>

#include "policy/byte_set.hpp"
#include "policy/shell_segments.hpp"
#include "policy/shell_walk.hpp"
#include "policy/shell_word.hpp"

namespace velk::policy {

namespace {

// The bytes that may begin a redirection operator.
constexpr ByteSet kRedirectionStart{"&{<>0123456789"};

}  // namespace

std::vector<std::string_view> command_line_words(std::string_view text) {
  return read_line_words(text).words;
}

std::size_t LineWords::group_close(std::string_view word) const {
  const auto it = std::lower_bound(groups.begin(), groups.end(), word.data(),
                                   [](const std::pair<const char*, const char*>& group,
                                      const char* at) { return group.first < at; });
  if (it == groups.end() || it->first != word.data()) return std::string_view::npos;
  return static_cast<std::size_t>(it->second - word.data());
}

const char* LineWords::first_unmatched_close_from(const char* from) const {
  const auto it = std::lower_bound(unmatched_closes.begin(), unmatched_closes.end(), from);
  return it != unmatched_closes.end() ? *it : later_unmatched_close;
}

const LineWords& LineWordsCache::words_of(std::string_view text, std::size_t& first) {
  std::vector<Entry>& entries = by_end_[text.data() + text.size()];
  for (const Entry& entry : entries) {
    if (text.data() < entry.text.data()) continue;
    if (text.data() == entry.text.data()) {
      first = 0;
      return *entry.line;
    }
    const std::vector<std::string_view>& words = entry.line->words;
    const auto at = std::lower_bound(
        words.begin(), words.end(), text.data(),
        [](std::string_view word, const char* data) { return word.data() < data; });
    if (at != words.end() && at->data() == text.data()) {
      first = static_cast<std::size_t>(at - words.begin());
      return *entry.line;
    }
  }
  first = 0;
  entries.push_back({text, std::make_unique<LineWords>(read_line_words(text))});
  return *entries.back().line;
}

void LineWordsCache::add_joined(std::string_view text, std::size_t head_size,
                                std::string_view rest) {
  if (rest.empty() || text.size() != head_size + 1 + rest.size() || text[head_size] != ' ') return;
  const std::string_view head = text.substr(0, head_size);
  bool line_break = false;
  const bool closed = walk_shell_text(
      head, [&](std::size_t i, bool top) { line_break = line_break || (top && head[i] == '\n'); },
      IgnoreRange{});
  // The space after such a head ends its last word, and the rest is then read from a fresh state,
  // as a text that begins there.
  if (!closed || line_break) return;
  std::size_t first = 0;
  const LineWords& tail = words_of(rest, first);
  auto line = std::make_unique<LineWords>(read_line_words(head));
  const auto moved = [&](const char* at) {
    return text.data() + head_size + 1 + (at - rest.data());
  };
  for (std::size_t k = first; k < tail.words.size(); ++k)
    line->words.emplace_back(moved(tail.words[k].data()), tail.words[k].size());
  for (const char* close : tail.unmatched_closes) {
    if (close >= rest.data()) line->unmatched_closes.push_back(moved(close));
  }
  if (tail.later_unmatched_close != nullptr)
    line->later_unmatched_close = moved(tail.later_unmatched_close);
  line->ends_closed = tail.ends_closed;
  for (const auto& [open, close] : tail.groups) {
    if (open >= rest.data()) line->groups.emplace_back(moved(open), moved(close));
  }
  by_end_[text.data() + text.size()].push_back({text, std::move(line)});
}

void LineWordsCache::add_appended(std::string_view text, std::string_view head) {
  if (head.empty() || text.size() <= head.size() + 1 || text[head.size()] != ' ' ||
      text.compare(0, head.size(), head) != 0)
    return;
  std::size_t first = 0;
  const LineWords& front = words_of(head, first);
  // The head's words must run to its end: only blanks may follow its last word in the text read.
  if (!front.ends_closed || first >= front.words.size() ||
      front.words.back().data() + front.words.back().size() != head.data() + head.size())
    return;
  const std::string_view tail_text = text.substr(head.size() + 1);
  auto line = std::make_unique<LineWords>(read_line_words(tail_text));
  const auto moved = [&](const char* at) { return text.data() + (at - head.data()); };
  const auto tail_moved = [&](const char* at) {
    return text.data() + head.size() + 1 + (at - tail_text.data());
  };
  LineWords joined;
  for (std::size_t k = first; k < front.words.size(); ++k)
    joined.words.emplace_back(moved(front.words[k].data()), front.words[k].size());
  for (const std::string_view word : line->words)
    joined.words.emplace_back(tail_moved(word.data()), word.size());
  for (const char* close : front.unmatched_closes) {
    if (close >= head.data()) joined.unmatched_closes.push_back(moved(close));
  }
  for (const char* close : line->unmatched_closes)
    joined.unmatched_closes.push_back(tail_moved(close));
  if (line->later_unmatched_close != nullptr)
    joined.later_unmatched_close = tail_moved(line->later_unmatched_close);
  for (const auto& [open, close] : front.groups) {
    if (open >= head.data()) joined.groups.emplace_back(moved(open), moved(close));
  }
  for (const auto& [open, close] : line->groups)
    joined.groups.emplace_back(tail_moved(open), tail_moved(close));
  joined.ends_closed = line->ends_closed;
  *line = std::move(joined);
  by_end_[text.data() + text.size()].push_back({text, std::move(line)});
}

const std::string& LineWordsCache::spelled_for_refusals(std::string_view raw) {
  const auto [at, added] = spelled_.try_emplace(std::string(raw));
  if (added) at->second = read_shell_word(raw).spelled_for_refusals();
  return at->second;
}

std::size_t LineWords::first_unmatched_close_in(std::string_view word) const {
  const auto it = std::lower_bound(unmatched_closes.begin(), unmatched_closes.end(), word.data());
  if (it == unmatched_closes.end() || *it >= word.data() + word.size())
    return std::string_view::npos;
  return static_cast<std::size_t>(*it - word.data());
}

namespace {

// The bytes that neither end a word nor begin or continue an operator at the top level.
constexpr std::array<bool, 256> kPlainWordByte = [] {
  std::array<bool, 256> plain{};
  plain.fill(true);
  for (const unsigned char c : std::string_view(" \t\n&<>|)")) plain[c] = false;
  return plain;
}();

}  // namespace

LineWords read_line_words(std::string_view text) {
  LineWords line;
  std::vector<std::string_view>& words = line.words;
  std::size_t stop = text.size();              // the end of the first line
  std::size_t start = std::string_view::npos;  // where the token being read begins
  bool operator_token = false;                 // whether that token is a redirection operator
  std::size_t accounted = 0;                   // bytes before this have been placed
  const auto end_token = [&](std::size_t end) {
    if (start != std::string_view::npos && end > start)
      words.push_back(text.substr(start, end - start));
    start = std::string_view::npos;
    operator_token = false;
  };
  const auto word_byte = [&](std::size_t pos) {
    if (operator_token) end_token(pos);
    if (start == std::string_view::npos) start = pos;
  };
  // A descriptor before an operator: digits, or a {NAME} that the shell opens a new one for.
  const auto descriptor_so_far = [&](std::size_t end) {
    return start != std::string_view::npos && is_descriptor_prefix(text.substr(start, end - start));
  };
  const bool closed = walk_shell_text(
      text,
      [&](std::size_t i, bool top) {
        const char c = text[i];
        // Most bytes go on the word being read, right after the byte before.
        if (accounted == i && start != std::string_view::npos && !operator_token && i < stop &&
            (!top || kPlainWordByte[static_cast<unsigned char>(c)])) {
          accounted = i + 1;
          return;
        }
        if (i >= stop) {
          if (top && c == ')' && line.later_unmatched_close == nullptr)
            line.later_unmatched_close = text.data() + i;
          return;
        }
        // Bytes the walk passed over (quotes, escapes, the openings of substitutions) belong to
        // the word they stand in.
        if (accounted < i) word_byte(accounted);
        accounted = i + 1;
        if (top && c == ')') {
          // A ")" that closes nothing is a byte of a word: the first of each word is kept.
          const char* word =
              text.data() + (operator_token || start == std::string_view::npos ? i : start);
          if (line.unmatched_closes.empty() || line.unmatched_closes.back() < word)
            line.unmatched_closes.push_back(text.data() + i);
        }
        if (!top) {
          word_byte(i);
        } else if (c == '\n') {
          end_token(i);
          stop = i;
        } else if (c == ' ' || c == '\t') {
          end_token(i);
        } else if (c == '&' && (operator_token || (i + 1 < stop && text[i + 1] == '>'))) {
          // &> and &>> write both streams to a file; >& and <& duplicate or close a descriptor.
          if (operator_token) return;
          end_token(i);
          start = i;
          operator_token = true;
        } else if (c == '<' || c == '>') {
          if (operator_token) return;
          if (!descriptor_so_far(i)) {
            end_token(i);
            start = i;
          }
          operator_token = true;
        } else if (c == '|' && operator_token && text[i - 1] == '>') {
          // >| writes like > (the bar belongs to the operator); a pipe ends the segment before.
        } else {
          word_byte(i);
        }
      },
      [](std::size_t, std::size_t) {}, IgnorePosition{},
      [&](std::size_t begin, std::size_t end) {
        // A group that a word begins with closes inside that word, which is still being read.
        if (begin - 1 < stop &&
            (operator_token || start == std::string_view::npos ? accounted : start) == begin - 1)
          line.groups.emplace_back(text.data() + begin - 1, text.data() + end);
      });
  if (accounted < stop) word_byte(accounted);
  end_token(stop);
  line.ends_closed = closed && stop == text.size();
  return line;
}

bool is_descriptor_prefix(std::string_view text) {
  if (text.empty()) return false;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  if (text.size() < 3 || text.front() != '{' || text.back() != '}') return false;
  const std::string_view name = text.substr(1, text.size() - 2);
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
  };
  return !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), name_char);
}

bool is_redirection_operator_ending(std::string_view word) {
  // Read by hand, character by character: it is asked of every word many times.
  if (word.empty() || !kRedirectionStart.contains(word[0])) return false;
  std::size_t i = 0;
  if (word.starts_with("&>")) {
    for (i = 2; i < word.size(); ++i) {
      if (word[i] != '>') return false;
    }
    return true;
  }
  if (word.starts_with('{')) {
    if (word.size() < 4) return false;  // {N}> at the least
    i = word.find('}');
    if (i == std::string_view::npos || !is_descriptor_prefix(word.substr(0, i + 1))) return false;
    ++i;
  }
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
  if (i == word.size() || (word[i] != '<' && word[i] != '>')) return false;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c != '<' && c != '>' && c != '&' && c != '|') return false;
  }
  return true;
}

}  // namespace velk::policy
