#include "zuve/write_landing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>

namespace velk::zuve {

namespace fs = std::filesystem;

namespace {

// As many links as the system follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The components of a path text, empty ones and "." dropped; an absolute text is marked.
void push_components(std::string_view text, std::deque<std::string>& into, bool at_front) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (at_front)
    into.insert(into.begin(), parts.begin(), parts.end());
  else
    into.insert(into.end(), parts.begin(), parts.end());
}

std::expected<std::string, int> read_link(const fs::path& link) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

bool lies_within(const fs::path& folder, const fs::path& target) {
  auto f = folder.begin();
  auto t = target.begin();
  for (; f != folder.end(); ++f, ++t) {
    // A trailing separator of the folder ("/" or "dir/") ends in an empty element.
    if (f->empty()) return true;
    if (t == target.end() || *f != *t) return false;
  }
  return true;
}

std::string WriteLanding::shown() const {
  if (!inside_root) return target.string();
  return relative.empty() ? std::string(".") : "./" + relative.string();
}

std::expected<WriteLanding, std::string> resolve_write_landing(const fs::path& root,
                                                               std::string_view path) {
  std::error_code ec;
  WriteLanding landing;
  landing.root = fs::canonical(root, ec);
  if (ec) return std::unexpected(ec.message());

  fs::path current = path.starts_with('/') ? fs::path("/") : landing.root;
  std::deque<std::string> pending;
  push_components(path, pending, false);
  bool exists = true;  // whether `current` exists (it is a folder while components remain)
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      // On a resolved folder ".." is its parent; past a missing component the system would
      // create the folder and step back out of it, which lands in the same place.
      current = current.parent_path();
      continue;
    }
    fs::path next = current / part;
    if (!exists) {
      current = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(errno_text(errno));
      exists = false;
      current = std::move(next);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(errno_text(ELOOP));
      landing.through_link = true;
      auto target = read_link(next);
      if (!target) return std::unexpected(errno_text(target.error()));
      if (target->starts_with('/')) current = "/";
      push_components(*target, pending, true);
      continue;
    }
    // A file with components after it: the write will fail making its folder; the landing is
    // the path as written from here.
    if (!S_ISDIR(st.st_mode)) exists = false;
    current = std::move(next);
  }

  landing.target = std::move(current);
  landing.inside_root = lies_within(landing.root, landing.target);
  if (landing.inside_root) {
    landing.relative = landing.target.lexically_relative(landing.root);
    if (landing.relative == ".") landing.relative.clear();
    auto first = landing.relative.begin();
    landing.in_store_folder = first != landing.relative.end() && *first == store_folder_name;
  }
  return landing;
}

bool is_existing_folder(const fs::path& root, std::string_view path, bool last_link_followed) {
  std::string_view parent;
  std::string_view last = path;
  // A trailing slash, "." or ".." make the system resolve the last component as a folder.
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    parent = path.substr(0, slash + 1);
    last = path.substr(slash + 1);
  }
  if (last_link_followed || last.empty() || last == "." || last == "..") {
    auto landing = resolve_write_landing(root, path);
    struct stat st {};
    return landing && ::stat(landing->target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  auto folder = resolve_write_landing(root, parent.empty() ? std::string_view(".") : parent);
  struct stat st {};
  return folder && ::lstat((folder->target / std::string(last)).c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace velk::zuve
