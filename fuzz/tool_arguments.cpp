// Fuzz target for tool-call arguments: parsing never fails loudly; a parsed value written
// back reads to the same value; what the built-in intention builders judge is exactly what the
// parsed members hold; filling a template from the arguments never breaks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tools/intention_builders.hpp"
#include "tools/tool_arguments.hpp"
#include "jsonio/json_convert.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto arguments = velk::tools::ToolArguments::parse(text);
  check(arguments.text() == text);
  if (arguments.error()) {
    check(!arguments.is_object());
    check(velk::tools::args_text_map(arguments).empty());
  } else {
    const auto again =
        velk::tools::ToolArguments::parse(velk::jsonio::to_json_text(arguments.value()));
    check(again.error() == nullptr && again.value() == arguments.value());
  }

  const auto write = velk::tools::write_file_to_intention(arguments);
  const auto& file = std::get<velk::zuve::WriteFile>(write);
  check(file.path == arguments.string_member("path").value_or(""));
  check(file.content == arguments.string_member("content").value_or(""));
  const auto shell = velk::tools::execute_shell_command_to_intention(arguments);
  check(std::get<velk::zuve::ExecuteShellCommand>(shell).timeout_secs ==
        arguments.unsigned_member("timeout_secs"));

  const auto values = velk::tools::args_text_map(arguments);
  const std::string filled = velk::tools::substitute_args(text, values);
  if (values.empty()) check(filled == text);
  return 0;
}
