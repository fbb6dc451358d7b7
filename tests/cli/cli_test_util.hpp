/*
 * Supplies shared helpers for the command-line suites. Capture hands commands a Console whose two
 * streams write into memory, and its text is read back after a flush. fixture, read_file and
 * write_file locate and move files under the source tree's fixtures and scratch directories.
 * golden_events parses the sample event lines, and fill_store appends events to a SQLite store so
 * commands run against real data.
 */
#pragma once
// Helpers of the command-line suites: captured output streams, a scratch project directory,
// and stores filled with the shared sample events.

#include <cstdio>
#include "support/source_dir.hpp"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"

namespace velk::cli::testing {

using store_test::RawDb;
using store_test::ScratchDir;

// Two memory streams standing in for standard output and standard error.
class Capture {
 public:
  // open_memstream keeps each buffer pointer and size up to date as the stream grows; the
  // constructor throws if either stream cannot be opened.
  Capture() {
    out_ = ::open_memstream(&out_buffer_, &out_size_);
    err_ = ::open_memstream(&err_buffer_, &err_size_);
    if (out_ == nullptr || err_ == nullptr) throw std::runtime_error("open_memstream");
  }
  // Copying is deleted because two copies would close the same streams and free the same buffers
  // twice.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Each stream is closed before its buffer is freed, since closing writes the last data into that
  // buffer.
  ~Capture() {
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_buffer_);
    std::free(err_buffer_);
  }
  Console console() const { return {out_, err_}; }
  // The buffer pointer and size are only guaranteed current after a flush, so out() and err()
  // flush before copying.
  std::string out() const {
    std::fflush(out_);
    return {out_buffer_, out_size_};
  }
  std::string err() const {
    std::fflush(err_);
    return {err_buffer_, err_size_};
  }

 private:
  char* out_buffer_ = nullptr;
  char* err_buffer_ = nullptr;
  std::size_t out_size_ = 0;
  std::size_t err_size_ = 0;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

inline std::filesystem::path fixture(const std::string& relative) {
  return velk::testing::source_dir() / "tests" / "fixtures" / relative;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Opened in binary mode, so the bytes come back exactly as stored, line endings included.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // Missing parent directories are created first, so callers can write nested paths into an empty
  // scratch directory.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The 30 sample events of tests/fixtures/events/golden_events.jsonl, one of each kind.
inline std::vector<events::Event> golden_events() {
  std::vector<events::Event> events;
  std::string text = read_file(fixture("events/golden_events.jsonl"));
  std::size_t begin = 0;
  // Splits on '\n'. A last line without a newline is still parsed, and a final newline ends the
  // loop without an empty line because begin then equals the size.
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    auto event = events::Event::deserialize(std::string_view(text).substr(begin, end - begin));
    // Any line that fails to parse aborts with the parse error text.
    if (!event) throw std::runtime_error(event.error());
    events.push_back(std::move(*event));
    begin = end + 1;
  }
  return events;
}

// Appends copies of `events` in order to the SQLite store at `file` (created with its parents).
inline void fill_store(const std::filesystem::path& file,
                       const std::vector<events::Event>& events) {
  // The store's parent directory may not exist yet in a fresh scratch directory.
  std::filesystem::create_directories(file.parent_path());
  auto store = events::open_store(events::SqliteBackend{file});
  if (!store) throw std::runtime_error(store.error().to_string());
  // Each event is taken by copy, so its sequence can be set to 0 for the append while the caller's
  // vector stays unchanged.
  for (events::Event event : events) {
    event.sequence = 0;
    auto appended = (*store)->append(event);
    if (!appended) throw std::runtime_error(appended.error().to_string());
  }
}

}  // namespace velk::cli::testing
