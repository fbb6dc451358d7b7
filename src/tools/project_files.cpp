#include "tools/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "zuve/write_landing.hpp"

namespace velk::tools {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

FileError access_error(int error) {
  return FileError{FileError::Stage::Access, errno_text(error)};
}

// Closes a descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, reporting the error a deferred write may only show here.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The canonical root and the resolved target, refused when the target leaves the root.
struct Resolved {
  fs::path root;
  fs::path target;
};

std::expected<Resolved, FileError> resolve(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  Resolved r;
  r.root = fs::canonical(root, ec);
  if (ec) return std::unexpected(FileError{FileError::Stage::Resolve, ec.message()});
  r.target = fs::weakly_canonical(r.root / path, ec);
  if (ec) return std::unexpected(FileError{FileError::Stage::Resolve, ec.message()});
  if (!zuve::lies_within(r.root, r.target))
    return std::unexpected(
        FileError{FileError::Stage::Resolve, std::string(path_outside_root_text)});
  return r;
}

// Descriptor `fd`'s entry in the process's table of descriptors: a link to what it names.
std::string descriptor_entry(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Where an open descriptor really leads, as the kernel resolved it, when the system can say.
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path link = fs::read_symlink(descriptor_entry(fd), ec);
  if (ec) return std::nullopt;
  return link;
}

// The same confinement on what was opened: a component swapped for a symlink after the path
// was resolved would show here.
std::expected<void, FileError> check_opened(const fs::path& root, int fd) {
  if (auto real = opened_path(fd); real && !zuve::lies_within(root, *real))
    return std::unexpected(
        FileError{FileError::Stage::Resolve, std::string(path_outside_root_text)});
  return {};
}

// The file a read takes, the kernel resolving its path once: a descriptor that only names
// (O_PATH) opens nothing, so no device or FIFO outside the root is ever opened; what it names is
// checked against the root and then opened for reading through the descriptor itself, so no
// component swapped in between can change which file that is. The refusal when it leaves the
// root, is not a regular file or may not be read; nothing when another step fails (a missing
// file among them): the path is then resolved by the library first, which says why.
std::expected<std::optional<Descriptor>, FileError> open_named_within(const fs::path& root,
                                                                      const fs::path& path) {
  Descriptor root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return std::nullopt;
  auto real_root = opened_path(root_fd.get());
  if (!real_root || !real_root->is_absolute()) return std::nullopt;
  Descriptor named(::open((*real_root / path).c_str(), O_PATH | O_CLOEXEC));
  if (!named.valid()) return std::nullopt;
  auto real = opened_path(named.get());
  if (!real || !real->is_absolute()) return std::nullopt;
  if (!zuve::lies_within(*real_root, *real))
    return std::unexpected(
        FileError{FileError::Stage::Resolve, std::string(path_outside_root_text)});
  struct stat st {};
  if (::fstat(named.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FileError{FileError::Stage::Access, std::string(not_regular_file_text)});
  Descriptor fd(
      ::open(descriptor_entry(named.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EACCES) return std::unexpected(access_error(errno));
    return std::nullopt;
  }
  return std::optional<Descriptor>(std::move(fd));
}

// The file a read takes, resolved by the library first, then opened and checked again.
std::expected<Descriptor, FileError> open_resolved_within(const fs::path& root,
                                                          const fs::path& path) {
  auto resolved = resolve(root, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Non-blocking, so a FIFO does not wait for a writer before fstat can refuse it.
  Descriptor fd(
      ::open(resolved->target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    int error = errno;
    // The resolution keeps a link it cannot follow: one that leads nowhere names no file.
    struct stat st {};
    if (error == ELOOP && ::stat(resolved->target.c_str(), &st) != 0 && errno == ENOENT)
      error = ENOENT;
    return std::unexpected(access_error(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(access_error(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FileError{FileError::Stage::Access, std::string(not_regular_file_text)});
  if (auto confined = check_opened(resolved->root, fd.get()); !confined)
    return std::unexpected(std::move(confined.error()));
  return fd;
}

}  // namespace

std::expected<FileHead, FileError> read_project_file(const fs::path& root, const fs::path& path,
                                                     std::size_t max_bytes) {
  auto named = open_named_within(root, path);
  if (!named) return std::unexpected(std::move(named.error()));
  Descriptor fd(-1);
  if (*named) {
    fd = std::move(**named);
  } else {
    auto opened = open_resolved_within(root, path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    fd = std::move(*opened);
  }

  FileHead head;
  const std::size_t wanted = max_bytes + 1;
  head.bytes.resize(wanted);
  std::size_t got = 0;
  while (got < wanted) {
    ssize_t n = ::read(fd.get(), head.bytes.data() + got, wanted - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(access_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.bytes.resize(got);
  head.truncated = got > max_bytes;
  std::string_view checked = head.bytes;
  if (head.truncated) checked = util::cut_at_boundary(checked, max_bytes);
  if (!util::is_valid_utf8(checked))
    return std::unexpected(FileError{FileError::Stage::Access, std::string(invalid_utf8_text)});
  return head;
}

std::expected<void, FileError> write_project_file(const fs::path& root, const fs::path& path,
                                                  std::string_view content,
                                                  const std::optional<fs::path>& judged_landing) {
  auto landing = zuve::resolve_write_landing(root, path.native());
  if (!landing) return std::unexpected(FileError{FileError::Stage::Resolve, landing.error()});
  if (!landing->inside_root)
    return std::unexpected(
        FileError{FileError::Stage::Resolve, std::string(path_outside_root_text)});
  if (landing->in_store_folder)
    return std::unexpected(FileError{FileError::Stage::Resolve, std::string(store_folder_text)});
  if (judged_landing && *judged_landing != landing->target)
    return std::unexpected(FileError{FileError::Stage::Resolve, std::string(landing_moved_text)});

  std::vector<std::string> components;
  for (const auto& part : landing->relative) components.push_back(part.string());
  // A path that ends in a separator names a folder.
  if (components.empty() || path.native().ends_with('/'))
    return std::unexpected(access_error(EISDIR));
  const std::string name = components.back();
  components.pop_back();

  // Walked from the root one folder at a time, never following a link: the landing has none, so
  // a link found now was swapped in after it was resolved, and the write stops rather than follow.
  Descriptor dir(::open(landing->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(access_error(errno));
  for (const std::string& folder : components) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), folder.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), folder.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(FileError{FileError::Stage::CreateDirectories, errno_text(errno)});
      fd = ::openat(dir.get(), folder.c_str(), flags);
    }
    // A file where a folder must be is a folder that cannot be made.
    if (fd < 0 && errno == ENOTDIR)
      return std::unexpected(FileError{FileError::Stage::CreateDirectories, errno_text(errno)});
    if (fd < 0) return std::unexpected(access_error(errno));
    dir = Descriptor(fd);
  }

  struct stat existing {};
  const bool replaces = ::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (replaces && S_ISDIR(existing.st_mode)) return std::unexpected(access_error(EISDIR));
  if (replaces && !S_ISREG(existing.st_mode))
    return std::unexpected(FileError{FileError::Stage::Access, std::string(not_regular_file_text)});

  const std::string temp = "." + name + ".tmp-" + util::Uuid::new_v4().to_string();
  Descriptor out(::openat(dir.get(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return std::unexpected(access_error(errno));
  auto fail = [&](int error) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(access_error(error));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The replaced file's permission bits carry over; a new one gets the usual 0666 & ~umask.
  if (replaces && ::fchmod(out.get(), existing.st_mode & 07777) != 0) return fail(errno);
  if (int error = out.close(); error != 0) return fail(error);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace velk::tools
