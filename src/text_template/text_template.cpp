/*
 * Connects the public template API to the parser and renderer in detail. compile hands the source
 * to parse_template and keeps the resulting program behind a shared pointer. render passes that
 * program to render_program together with the limits. An environment keeps its compiled templates
 * in a map with transparent comparison, so find and render look names up by string_view without
 * building a string. text() turns any error into one line.
 */
#include "text_template/text_template.hpp"

#include <fmt/format.h>

#include "text_template/text_template_ast.hpp"

namespace velk::text_template {

namespace {

// Gives the words that TemplateError::text() puts before the colon.
std::string_view kind_text(TemplateError::Kind kind) {
  switch (kind) {
    case TemplateError::Kind::Syntax:
      return "syntax error";
    case TemplateError::Kind::NotFound:
      return "template not found";
    case TemplateError::Kind::Undefined:
      return "undefined value";
    case TemplateError::Kind::Invalid:
      return "invalid operation";
    case TemplateError::Kind::Limit:
      return "render limit";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "template error";
}

}  // namespace

std::string TemplateError::text() const {
  // A line of 0 means no line applies, as for the NotFound error from TemplateEnvironment::render,
  // so the template name and line are left out.
  if (line == 0) return fmt::format("{}: {}", kind_text(kind), message);
  return fmt::format("{}: {} (template '{}', line {})", kind_text(kind), message, template_name,
                     line);
}

std::expected<CompiledTemplate, TemplateError> CompiledTemplate::compile(std::string name,
                                                                         std::string_view source) {
  auto program = detail::parse_template(std::move(name), source);
  if (!program) return std::unexpected(std::move(program.error()));
  return CompiledTemplate(std::move(*program));
}

std::expected<std::string, TemplateError> CompiledTemplate::render(
    const nlohmann::json& context, const TemplateLimits& limits) const {
  return detail::render_program(*program_, context, limits);
}

const std::string& CompiledTemplate::name() const {
  return program_->name;
}

std::expected<void, TemplateError> TemplateEnvironment::add_template(std::string name,
                                                                     std::string_view source) {
  // The template is compiled before anything is inserted, so a failed compile leaves the map
  // unchanged. name is copied here because it is moved into the map afterwards.
  auto compiled = CompiledTemplate::compile(name, source);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // insert_or_assign replaces any template already stored under the same name.
  templates_.insert_or_assign(std::move(name), std::move(*compiled));
  return {};
}

const CompiledTemplate* TemplateEnvironment::find(std::string_view name) const {
  auto it = templates_.find(name);
  return it == templates_.end() ? nullptr : &it->second;
}

std::expected<std::string, TemplateError> TemplateEnvironment::render(
    std::string_view name, const nlohmann::json& context) const {
  const CompiledTemplate* t = find(name);
  if (!t) {
    return std::unexpected(TemplateError{.kind = TemplateError::Kind::NotFound,
                                         .message = fmt::format("no template named '{}'", name),
                                         .template_name = std::string(name),
                                         .line = 0});
  }
  // Uses the environment's limits, which are the TemplateLimits defaults unless set_limits was
  // called.
  return t->render(context, limits_);
}

}  // namespace velk::text_template
