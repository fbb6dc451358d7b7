#pragma once
// The words of a text's first line as the shell reads them, with what the same reading tells
// about each word, and a store of such readings for one evaluation, so that a text that is the
// rest of a text read before is not read again.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::policy {

struct LineWords {
  // command_line_words of the text.
  std::vector<std::string_view> words;
  // The first ")" that closes nothing in each word that holds one, in order, and the first one
  // after the first line (nullptr when there is none).
  std::vector<const char*> unmatched_closes;
  const char* later_unmatched_close = nullptr;
  // The "(" and ")" of each group that a word begins with and that closes, in order.
  std::vector<std::pair<const char*, const char*>> groups;
  // The text is one line that ends outside every quote, escape and nesting, read from its start
  // or from any of its words: a text joined after it, past a space, is read from a fresh state.
  bool ends_closed = false;

  // group_close and first_unmatched_close of one of `words`.
  std::size_t group_close(std::string_view word) const;
  std::size_t first_unmatched_close_in(std::string_view word) const;
  // first_unmatched_close of the rest of the text from `from` on (the text's start or one of its
  // words), as a pointer into the text, or nullptr.
  const char* first_unmatched_close_from(const char* from) const;
};

LineWords read_line_words(std::string_view text);

// Not for use by several threads at once; the texts read must outlive it.
class LineWordsCache {
 public:
  // The words of `text`, which are those of the reading returned from `first` on: a text that
  // ends where one read before ends and begins at one of its words has that one's words from
  // there on (the shell reads on from a word as it reads a text that begins there).
  const LineWords& words_of(std::string_view text, std::size_t& first);
  // Keeps the words of `text`, made of a head of `head_size` bytes, one space and `rest` (whose
  // words are read or shared as words_of reads them): when the head ends outside every quote and
  // nesting and holds no line break, the words of `rest` are shared, moved into `text`, instead
  // of reading that part again. Otherwise nothing is kept, and words_of reads `text` whole.
  void add_joined(std::string_view text, std::size_t head_size, std::string_view rest);
  // Keeps the words of `text`, made of `head` (whose words are read or shared as words_of reads
  // them), one space and a tail of the bytes after that: when the head's reading ends closed
  // (LineWords::ends_closed), its words are shared, moved into `text`, and the tail alone is read.
  // Otherwise nothing is kept, and words_of reads `text` whole.
  void add_appended(std::string_view text, std::string_view head);

  // A word spelled for the refusals (ShellWord::spelled_for_refusals), each distinct word read
  // once: the stages of a long segment spell the same quoted words again and again.
  const std::string& spelled_for_refusals(std::string_view raw);

 private:
  struct Entry {
    std::string_view text;
    std::unique_ptr<LineWords> line;
  };
  std::unordered_map<const char*, std::vector<Entry>> by_end_;  // by where the text ends
  std::unordered_map<std::string, std::string> spelled_;        // by the word as written
};

}  // namespace velk::policy
