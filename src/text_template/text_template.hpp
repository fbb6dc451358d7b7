#pragma once
// Text templates for the outputs: "{{ expr }}" prints a value, "{% if %}", "{% for %}" and
// "{% set %}" steer, "{# ... #}" is a comment, and a "-" just inside a tag ("{%-", "-}}")
// removes the whitespace on that side. Expressions have member access (a.b, a["b"], a[0],
// slices), literals, arithmetic, comparisons, "in", "and"/"or"/"not", "~" concatenation, the
// conditional "x if c else y", filters ("value | default('n/a') | upper") and tests ("x is
// defined"). Values are JSON values; object members are seen in ascending key order.
//
// What prints how: text as it is, none as "none", booleans as "true"/"false", numbers as
// decimal text, lists and maps in their literal form. Nothing is escaped. Undefined values are
// lenient: printing a missing member prints nothing and looping over it loops zero times, but
// using it further (a member of it, arithmetic on it) fails the render. A single line feed
// ending the source is not part of the output; line breaks of the source are written as "\n".
//
// A template is compiled once (unknown filters and tests, and every syntax error, are refused
// then, with their line) and rendered any number of times. Compiled templates and environments
// are immutable after they are built: render may run on several threads at once. Rendering is
// bounded: the output size, the number of loop iterations and the nesting depth have limits,
// so no template or context can make a render run away.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velk::text_template {

struct TemplateError {
  enum class Kind {
    Syntax,     // the source does not compile
    NotFound,   // no template of that name in the environment
    Undefined,  // an undefined value was used beyond printing, testing or looping
    Invalid,    // an operation on values of the wrong kind (adding text to a number)
    Limit,      // the output size, loop iterations or nesting went past their bounds
  };

  Kind kind = Kind::Syntax;
  std::string message;        // e.g. "unknown filter 'shout'"
  std::string template_name;  // the template the error arose in
  std::size_t line = 0;       // 1-based line of the source; 0 when no line applies

  // "{kind}: {message} (template '{name}', line {line})", e.g. "syntax error: unknown filter
  // 'shout' (template 'body', line 2)"; without the parenthesis when no line applies.
  std::string text() const;
};

// The bounds of one render.
struct TemplateLimits {
  // Also bounds each value built (TextTemplate.BoundsOutputIterationsAndNesting).
  std::size_t max_output_bytes = std::size_t{16} << 20;
  std::size_t max_iterations = 10'000'000;  // loop bodies run, all loops together
};

namespace detail {
struct Program;
}

class CompiledTemplate {
 public:
  // Compiles `source`; `name` is used in error texts only.
  static std::expected<CompiledTemplate, TemplateError> compile(std::string name,
                                                                std::string_view source);

  // Renders with `context`, a JSON object whose members are the template's variables (null
  // counts as an empty object; anything else is refused). `context` need only outlive the call.
  std::expected<std::string, TemplateError> render(const nlohmann::json& context,
                                                   const TemplateLimits& limits = {}) const;

  const std::string& name() const;

 private:
  explicit CompiledTemplate(std::shared_ptr<const detail::Program> program)
      : program_(std::move(program)) {}
  std::shared_ptr<const detail::Program> program_;
};

// Named templates, compiled when added. Not safe to add to while another thread renders; once
// filled, any number of threads may render from it at once.
class TemplateEnvironment {
 public:
  // Compiles `source` under `name`, replacing a template of the same name. On failure the
  // environment is unchanged.
  std::expected<void, TemplateError> add_template(std::string name, std::string_view source);

  // The compiled template of that name, or null.
  const CompiledTemplate* find(std::string_view name) const;

  // Looks `name` up and renders it; an unknown name fails with Kind::NotFound.
  std::expected<std::string, TemplateError> render(std::string_view name,
                                                   const nlohmann::json& context) const;

  void set_limits(const TemplateLimits& limits) { limits_ = limits; }

 private:
  std::map<std::string, CompiledTemplate, std::less<>> templates_;
  TemplateLimits limits_;
};

}  // namespace velk::text_template
