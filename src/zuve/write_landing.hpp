#pragma once
// Where a file write lands. A write's path is joined to the project root (an absolute path
// replaces it); every component that exists is resolved as the system resolves it (a symbolic
// link is followed, "." and ".." are taken on the resolved folder), and the part that does not
// exist yet is taken as written. The contract check judges this landing as well as the path as
// written, and the file tools write exactly there, so a link cannot carry a judged write
// somewhere else (WriteLanding.ResolvesAsTheSystemDoes).
//
// Resolving reads the file system (lstat and readlink on each component, blocking the caller);
// it holds no state and may run on several threads at once.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::zuve {

// The folder under the project root that holds the event store, its lock and the connectors'
// positions; no file tool writes under it.
inline constexpr std::string_view store_folder_name = ".velk";

struct WriteLanding {
  std::filesystem::path root;    // the project root, canonical
  std::filesystem::path target;  // absolute; no link, "." or ".." in it
  // `target` relative to `root`, when it lies under the root (empty for the root itself).
  bool inside_root = false;
  std::filesystem::path relative;
  // Whether `target` is the root's store folder or lies under it.
  bool in_store_folder = false;
  // Whether a symbolic link was followed on the way.
  bool through_link = false;

  // "./" and the relative path, the form that allowed folders and deny globs are written in;
  // the absolute target when the landing is outside the root.
  std::string shown() const;
};

// The landing of `path` under `root`; the error is the system's text for a root that cannot be
// resolved, a link loop (more than 40 links) or a component that cannot be examined.
std::expected<WriteLanding, std::string> resolve_write_landing(const std::filesystem::path& root,
                                                               std::string_view path);

// Whether `path` under `root` is a folder that a write into it finds: its components resolved as
// resolve_write_landing does, its last one too unless `last_link_followed` is false (a link
// there is then no folder, as ln -n takes it). False when it does not exist or cannot be examined
// (WriteLanding.FoldersAreFoundAsTheWriteFindsThem).
bool is_existing_folder(const std::filesystem::path& root, std::string_view path,
                        bool last_link_followed);

// Whether `target` is `folder` or lies under it, compared component by component.
bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& target);

}  // namespace velk::zuve
