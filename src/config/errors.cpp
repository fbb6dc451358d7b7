#include "config/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velk::config {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string ConfigError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return "failed to read config file: " + e.path.string(); },
          [](const InvalidYaml& e) { return "invalid YAML in " + e.path.string(); },
          [](const Validation& e) { return fmt::format("validation error in {}: {}", e.file, e.message); },
          [](const UnresolvedVariable& e) {
            return fmt::format("unresolved template variable `${{{}}}` in {}", e.name, e.file.string());
          },
          [](const CycleDetected& e) {
            return fmt::format("cycle detected in pipeline `{}` steps: {}", e.pipeline, fmt::join(e.steps, " -> "));
          },
          [](const DuplicateName& e) {
            return fmt::format("duplicate {} name `{}`: defined in both {} and {}", e.kind, e.name, e.first.string(),
                               e.second.string());
          },
          [](const UnsupportedStore& e) {
            return fmt::format("unsupported store URL `{}` in project.yml", mask_url_password(e.url));
          },
      },
      value);
}

ConfigError invalid_yaml_error(std::filesystem::path path, std::string text, std::string reader_message) {
  text.clear();
  return ConfigError{ConfigError::InvalidYaml{std::move(path), std::move(reader_message)}};
}

std::string mask_url_password(std::string_view url) {
  // The authority starts after "scheme://" (or at the start when there is no scheme) and ends at the
  // first '/', '?' or '#'; its user information is everything before its last '@'.
  std::size_t start = 0;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) start = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start + colon + 1));
  masked += "***";
  masked += url.substr(start + at);
  return masked;
}

}  // namespace velk::config
