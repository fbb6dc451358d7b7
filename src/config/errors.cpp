/*
 * Renders each ConfigError alternative as a one-line message by visiting the error's variant with
 * one lambda per alternative, and builds the InvalidYaml error from a YAML reader's message.
 */
#include "config/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velk::config {

namespace {

// Merges the lambdas' call operators into one overload set, so std::visit calls the one taking the
// alternative held; the guide below lets it be built from lambdas without naming their types.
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
          [](const InvalidYaml& e) {
            // The reader's own text says where and what was expected.
            return fmt::format("invalid YAML in {}: {}", e.path.string(), e.cause);
          },
          [](const Validation& e) {
            return fmt::format("validation error in {}: {}", e.file, e.message);
          },
          [](const UnresolvedVariable& e) {
            // In the format `{{` and `}}` are literal braces, so a variable named HOME prints as
            // `${HOME}`.
            return fmt::format("unresolved template variable `${{{}}}` in {}", e.name,
                               e.file.string());
          },
          [](const CycleDetected& e) {
            // Steps are joined with " -> ", so steps a and b print as "a -> b"; the file and how
            // part is added only when a file is set.
            std::string text = fmt::format("cycle detected in pipeline `{}` steps: {}", e.pipeline,
                                           fmt::join(e.steps, " -> "));
            if (!e.file.empty()) text += fmt::format(" (in {}: {})", e.file, e.how);
            return text;
          },
          [](const DuplicateName& e) {
            return fmt::format("duplicate {} name `{}`: defined in both {} and {}", e.kind, e.name,
                               e.first.string(), e.second.string());
          },
          [](const UnsupportedStore& e) {
            // The URL goes through mask_url_password before it is put in the message.
            return fmt::format("unsupported store URL `{}` in project.yml",
                               mask_url_password(e.url));
          },
      },
      value);
}

ConfigError invalid_yaml_error(std::filesystem::path path, std::string text,
                               std::string reader_message) {
  text.clear();
  return ConfigError{ConfigError::InvalidYaml{std::move(path), std::move(reader_message)}};
}

}  // namespace velk::config
