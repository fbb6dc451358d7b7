// Placeholder expansion over arbitrary configuration text: never crashes, and what it leaves
// unresolved is always reported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velk::config::TemplateVariables variables = {
      {"project.name", "demo"}, {"v", "${v}"}, {"", "empty"}};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velk::config::Expansion e = velk::config::expand_placeholders(text, variables);
  auto strict = velk::config::expand_template(text, variables, "f.yml");
  if (strict.has_value() == e.first_unresolved.has_value()) std::abort();
  if (strict && *strict != e.text) std::abort();
  return 0;
}
