#pragma once
// Reading and writing the files of a project for the built-in tools, confined to the project
// root. A tool path is joined to the root (an absolute path replaces it) and resolved with its
// symlinks; a path whose resolution leaves the root is refused, and so is a file that turns out,
// once opened, to lie outside it (a component swapped for a symlink in between)
// (BuiltinTools.PathsStayInsideTheProject).
//
// A write lands where zuve::resolve_write_landing says, the place the contract judged: it is
// refused in the root's .velk folder, where the store lives, and when handed the landing it was
// judged at, anywhere else; the folders are opened one by one from the root without following a
// link, and an existing target that is not a regular file is refused
// (BuiltinTools.WritesLandWhereTheyWereJudged).
//
// Reads take regular files alone (a FIFO, a device or a directory is refused), opened without
// waiting for a writer (BuiltinTools.PathsStayInsideTheProject), and read up to `max_bytes` + 1
// bytes, which tells a file that fits from one that must be cut. Writes go to a temporary file
// in the target's folder that is then renamed over the target, so a concurrent reader sees the
// old content or the new, not a mix (BuiltinTools.AReaderNeverSeesAHalfWrittenFile); an existing
// target keeps its permission bits (BuiltinTools.WritesFilesWhole). Both block the calling thread
// on the file system.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::tools {

// A failure of the file system or of the confinement; `text` is the shown reason
// ("No such file or directory", "path leaves the project root", "not a regular file").
struct FileError {
  enum class Stage { Resolve, CreateDirectories, Access };
  Stage stage = Stage::Access;
  std::string text;
};

inline constexpr std::string_view path_outside_root_text = "path leaves the project root";
inline constexpr std::string_view not_regular_file_text = "not a regular file";
inline constexpr std::string_view invalid_utf8_text = "stream did not contain valid UTF-8";
inline constexpr std::string_view store_folder_text =
    "path lies in the project's .velk folder, which holds the event store";
inline constexpr std::string_view landing_moved_text =
    "path now leads somewhere other than where the write was judged to land";

// The first `max_bytes` + 1 bytes (at most) of the file at `root` / `path`, with `truncated`
// set when the file had more than `max_bytes` bytes. The kept part must be valid UTF-8 (a
// character cut by the limit at its end is allowed; the caller cuts before it)
// (BuiltinTools.ReadsFilesWithTheCut).
struct FileHead {
  std::string bytes;
  bool truncated = false;
};
std::expected<FileHead, FileError> read_project_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& path,
                                                     std::size_t max_bytes);

// Replaces (or creates) the file at `root` / `path` with `content`, creating missing parent
// folders first (a failure there has the stage CreateDirectories). With `judged_landing`, the
// write is refused unless the path still lands there.
std::expected<void, FileError> write_project_file(
    const std::filesystem::path& root, const std::filesystem::path& path, std::string_view content,
    const std::optional<std::filesystem::path>& judged_landing = std::nullopt);

}  // namespace velk::tools
