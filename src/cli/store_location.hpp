#pragma once
// Where a project's event store lives.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/project_config.hpp"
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
// The same for a command that has loaded the project already: only its `store` setting decides,
// so the files are not read (nor warned about) a second time.
std::expected<events::StoreBackend, std::string> resolve_store_path(
    const std::filesystem::path& root, const config::ProjectConfig& loaded);

// Whether something exists at `path` (following links); any failure to look counts as missing.
bool path_exists(const std::filesystem::path& path);

// What the commands that only read a store add when it is not there.
inline constexpr std::string_view kNoStoreHint = "Run a pipeline first or check --dir.";

// "no event store found at {file}. {hint}".
std::string no_store_message(const std::filesystem::path& file,
                             std::string_view hint = kNoStoreHint);

// The existing store of the project at `root`, opened read-only, for the commands that only
// read it. A store file that is not there is not created (no_store_message with `hint`:
// Runs.EmptyAndMissingStores, EventsCommand.RefusalsCreateNothing); a
// store that does not open: "failed to open event store: {}". The errors of
// resolve_store_path come through as they are.
// With `loaded`, the store setting is taken from that project instead of loading it again.
std::expected<std::shared_ptr<events::EventStore>, std::string> open_existing_store(
    const std::filesystem::path& root, std::string_view hint = kNoStoreHint,
    const config::ProjectConfig* loaded = nullptr);

// "failed to open event store: {error}".
std::string store_open_failure(const events::StoreError& error);

}  // namespace velk::cli
