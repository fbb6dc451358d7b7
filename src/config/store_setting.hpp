#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/errors.hpp"
#include "config/project_config.hpp"
#include "events/store/backend.hpp"

namespace velk::config {

// The backend selector of the store factory.
using events::PostgresBackend;
using events::SqliteBackend;
using events::StoreBackend;

// Turns the `store` setting of project.yml into the backend the project uses. Touches no file.
//   absent, empty, "sqlite"      -> Sqlite at <root>/.velk/events.db
//   "postgres://..." / "postgresql://..." -> Postgres with the trimmed setting
//   "sqlite:<path>"              -> Sqlite at <path>, taken from the root when relative
//   anything else                -> ConfigError::UnsupportedStore
// The setting is trimmed of Unicode white space first; comparisons are case-sensitive.
std::expected<StoreBackend, ConfigError> resolve_store_backend(
    const std::optional<std::string>& setting, const std::filesystem::path& root);
// The same for the `store` field of a loaded project.
std::expected<StoreBackend, ConfigError> resolve_store_backend(const ProjectConfig& config,
                                                               const std::filesystem::path& root);

}  // namespace velk::config
