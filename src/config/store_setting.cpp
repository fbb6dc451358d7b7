/*
 * Maps the optional `store` setting, after trimming, to a SQLite or Postgres backend. An absent,
 * empty or plain "sqlite" setting takes the default database file under the root, and an
 * unrecognised value becomes an error.
 */
#include "config/store_setting.hpp"

#include "config/text.hpp"

namespace velk::config {

std::expected<StoreBackend, ConfigError> resolve_store_backend(
    const std::optional<std::string>& setting, const std::filesystem::path& root) {
  std::string_view value = setting ? trim_white_space(*setting) : std::string_view();
  if (value.empty() || value == "sqlite") return SqliteBackend{root / ".velk" / "events.db"};
  if (value.starts_with("postgres://") || value.starts_with("postgresql://"))
    return PostgresBackend{std::string(value)};
  if (value.starts_with("sqlite:")) {
    // substr(7) drops the seven bytes of "sqlite:"; for example "sqlite:data/e.db" gives
    // root/data/e.db, while "sqlite:/var/e.db" is kept as given.
    std::filesystem::path path(value.substr(7));
    return SqliteBackend{path.is_absolute() ? path : root / path};
  }
  // The error carries the trimmed value, so "SQLite" fails here too.
  return std::unexpected(ConfigError{ConfigError::UnsupportedStore{std::string(value)}});
}

std::expected<StoreBackend, ConfigError> resolve_store_backend(const ProjectConfig& config,
                                                               const std::filesystem::path& root) {
  return resolve_store_backend(config.store, root);
}

}  // namespace velk::config
