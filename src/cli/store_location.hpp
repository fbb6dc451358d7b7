#pragma once
// Where a project's event store lives.

#include <expected>
#include <filesystem>
#include <string>

#include "events/store/factory.hpp"

namespace velk::cli {

// `events.db` in the directory `.velk` of the project root.
std::filesystem::path default_store_file(const std::filesystem::path& root);

// The store of the project at `root` (used as written). Without a project.yml there: the default
// store file, and nothing else is read. Otherwise the whole project is loaded ("failed to load
// project: {}") and its `store` setting decides ("project.store: {}"). Opens nothing, checks no
// store file and creates nothing.
std::expected<events::StoreBackend, std::string> resolve_store_path(
    const std::filesystem::path& root);

// Whether something exists at `path` (following links); any failure to look counts as missing.
bool path_exists(const std::filesystem::path& path);

}  // namespace velk::cli
