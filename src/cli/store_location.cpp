/*
 * Finds a project's event store and opens an existing one for reading. Resolution starts at the
 * project root, loads project.yml only when it exists, and leaves the choice to
 * config::resolve_store_backend. Opening a file backend first checks that the file is there and
 * then opens it read-only, so reading commands never create a store. Each step's error text
 * carries its own prefix.
 */
#include "cli/store_location.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/store_setting.hpp"
#include "config/validate.hpp"

namespace velk::cli {

std::filesystem::path default_store_file(const std::filesystem::path& root) {
  return root / ".velk" / "events.db";
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  // The error_code overload does not throw. A dangling link or a directory that cannot be read
  // gives an error or a not-found status, and both count as missing.
  return !error && std::filesystem::exists(status);
}

std::expected<events::StoreBackend, std::string> resolve_store_path(
    const std::filesystem::path& root) {
  if (!path_exists(root / "project.yml")) {
    // For example, root "/p" with no project.yml gives "/p/.velk/events.db".
    return events::SqliteBackend{default_store_file(root)};
  }
  auto project = config::load_project(root);
  if (!project) return std::unexpected("failed to load project: " + project.error().message());
  return resolve_store_path(root, project->config);
}

std::expected<events::StoreBackend, std::string> resolve_store_path(
    const std::filesystem::path& root, const config::ProjectConfig& loaded) {
  auto backend = config::resolve_store_backend(loaded, root);
  if (!backend) return std::unexpected("project.store: " + backend.error().message());
  return std::move(*backend);
}

std::string no_store_message(const std::filesystem::path& file, std::string_view hint) {
  return fmt::format("no event store found at {}. {}", file.string(), hint);
}

std::string store_open_failure(const events::StoreError& error) {
  return "failed to open event store: " + error.to_string();
}

std::expected<std::shared_ptr<events::EventStore>, std::string> open_existing_store(
    const std::filesystem::path& root, std::string_view hint, const config::ProjectConfig* loaded) {
  // A caller that passes `loaded` skips loading project.yml again.
  auto backend = loaded ? resolve_store_path(root, *loaded) : resolve_store_path(root);
  if (!backend) return std::unexpected(std::move(backend.error()));
  // Only a file backend is checked for existence; any other backend goes straight to opening.
  if (const auto* sqlite = std::get_if<events::SqliteBackend>(&*backend)) {
    if (!path_exists(sqlite->path)) return std::unexpected(no_store_message(sqlite->path, hint));
  }
  auto store = events::open_store_read_only(*backend);
  if (!store) return std::unexpected(store_open_failure(store.error()));
  return std::move(*store);
}

}  // namespace velk::cli
