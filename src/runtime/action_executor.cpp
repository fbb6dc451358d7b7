/*
 * Carries out one tool call: `execute` tries the shell tool's name first, then the catalog's MCP,
 * Python and declarative entries, and hands any other name to the built-ins. Every shell command,
 * whether the model wrote it or it was filled from a declarative template, goes through
 * `run_shell_command`, which runs it on the pool's shell for the call's stream and correlation ids
 * and turns the outcome into text with `shell_result_text`. MCP and Python tools share
 * `call_arguments`, so blank arguments reach both as an empty object. `argument_environment`
 * builds the VELK_ARG_ variables, and `shell_tool_environment` rebuilds them from raw arguments
 * for callers outside `execute`.
 */
#include "runtime/action_executor.hpp"

#include <cctype>

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/declarative_tool.hpp"
#include "runtime/python_tool.hpp"
#include "runtime/shell_session_pool.hpp"
#include "jsonio/json_convert.hpp"
#include "util/utf8.hpp"

namespace velk::runtime {

namespace {

constexpr std::string_view kShellToolName = "execute_shell_command";

// The arguments of an MCP or Python tool: the empty object for a blank text, else the one
// strict parse (its reader's message on failure).
std::expected<nlohmann::json, std::string> call_arguments(std::string_view text) {
  // A text of only spaces, tabs or newlines counts as blank and becomes `{}` instead of a parse
  // error; any other text must pass the strict parse.
  if (util::trim_white_space(text).empty()) return nlohmann::json::object();
  auto arguments = tools::ToolArguments::parse(text);
  if (const jsonio::JsonError* error = arguments.error()) return std::unexpected(error->text());
  return arguments.value();
}

std::chrono::nanoseconds limit_of(std::uint64_t seconds) {
  // Far beyond any real command, and still inside the clock's range.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  // The cap is 3,153,600,000 s, which still fits the signed cast and, as 3.15e18 ns, the
  // nanosecond count. Without it, a value such as UINT64_MAX would wrap to a negative count.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

}  // namespace

DefaultActionExecutor::DefaultActionExecutor(std::shared_ptr<const tools::ToolCatalog> catalog,
                                             std::shared_ptr<ShellSessionPool> shell_pool,
                                             std::shared_ptr<mcp::McpRegistry> mcp_registry)
    : catalog_(std::move(catalog)),
      shell_pool_(std::move(shell_pool)),
      mcp_registry_(std::move(mcp_registry)) {}

tools::ToolResult DefaultActionExecutor::execute(std::string_view tool_name,
                                                 std::string_view arguments,
                                                 const tools::ToolCallContext& context,
                                                 std::stop_token stop) {
  if (tool_name == kShellToolName) {
    const auto parsed = tools::ToolArguments::parse(arguments);
    if (const jsonio::JsonError* error = parsed.error())
      return std::unexpected("invalid tool arguments JSON: " + error->text());
    const auto command = parsed.string_member("command");
    if (!command) return std::unexpected(std::string("missing 'command' argument"));
    // An absent timeout gives 30 s, and a larger one is clamped: 7200 runs with 3600.
    const std::uint64_t limit =
        std::min(parsed.unsigned_member("timeout_secs").value_or(kDefaultShellTimeoutSecs),
                 kShellTimeoutCeilingSecs);
    return run_shell_command(*command, limit, context, std::move(stop));
  }

  if (const tools::McpToolEntry* mcp_tool = catalog_->mcp_tool(tool_name)) {
    if (!mcp_registry_)
      return std::unexpected(
          fmt::format("mcp tool '{}' called but no registry configured", tool_name));
    auto value = call_arguments(arguments);
    if (!value)
      return std::unexpected(
          fmt::format("mcp tool '{}' invalid arguments json: {}", tool_name, value.error()));
    // The catalog entry maps the public name to the server and its own tool name. The arguments go
    // on as parsed, whatever JSON value they are.
    auto result = mcp_registry_->call_tool(mcp_tool->server, mcp_tool->tool,
                                           jsonio::JsonValue(std::move(*value)));
    if (!result)
      return std::unexpected(
          fmt::format("mcp tool '{}' transport error: {}", tool_name, result.error().message()));
    std::string text = mcp_result_text(*result);
    // A result flagged is_error still carries the joined content, so the model sees the server's
    // own message as the failure text.
    if (result->is_error) return std::unexpected(std::move(text));
    return text;
  }

  if (catalog_->python_tool(tool_name) != nullptr) {
    auto value = call_arguments(arguments);
    if (!value)
      return std::unexpected(
          fmt::format("python tool '{}' invalid arguments json: {}", tool_name, value.error()));
    // Any exception from the blocking call is turned into a failure text here, so none leaves
    // `execute`.
    try {
      return python_tool_blocking_call(*catalog_, tool_name, *value);
    } catch (const std::exception& error) {
      return std::unexpected(fmt::format("python tool '{}' join: {}", tool_name, error.what()));
    } catch (...) {
      return std::unexpected(fmt::format("python tool '{}' join: unknown failure", tool_name));
    }
  }

  if (const tools::DeclarativeToolEntry* tool = catalog_->declarative_tool(tool_name)) {
    const auto parsed = tools::ToolArguments::parse(arguments);
    const auto& implementation = tool->config.implementation.value;
    if (const auto* http = std::get_if<config::HttpImplementation>(&implementation))
      return run_http_tool(*http, parsed, std::move(stop));
    // Any implementation that is not HTTP is read as a shell implementation.
    const auto& shell = std::get<config::ShellImplementation>(implementation);
    // The same filling the intention was judged on: the policy saw exactly this command.
    const auto values = tools::args_text_map(parsed);
    const std::string command = tools::substitute_args(shell.command_template, values);
    auto environment = argument_environment(values);
    if (!environment) return std::unexpected(std::move(environment.error()));
    // A configured timeout is not clamped to kShellTimeoutCeilingSecs, since only the model's
    // `timeout_secs` is. It is bounded only by `limit_of`.
    return run_shell_command(command, shell.timeout_secs.value_or(kDefaultShellTimeoutSecs),
                             context, std::move(stop), *environment);
  }

  return tools::execute_builtin_tool(tool_name, arguments, context);
}

CommandEnvironment shell_tool_environment(const tools::ToolCatalog& catalog,
                                          std::string_view tool_name, std::string_view arguments) {
  const tools::DeclarativeToolEntry* tool = catalog.declarative_tool(tool_name);
  // Returns an empty environment for HTTP tools and unknown names, and also when
  // `argument_environment` fails, so callers cannot tell these cases apart.
  if (tool == nullptr ||
      !std::holds_alternative<config::ShellImplementation>(tool->config.implementation.value))
    return {};
  auto environment =
      argument_environment(tools::args_text_map(tools::ToolArguments::parse(arguments)));
  if (!environment) return {};
  return std::move(*environment);
}

std::expected<CommandEnvironment, std::string> argument_environment(
    const std::map<std::string, std::string>& values) {
  CommandEnvironment environment;
  for (const auto& [name, value] : values) {
    // Environment entries are NUL-terminated strings, so an embedded NUL would silently shorten
    // the value the command sees.
    if (value.find('\0') != std::string::npos)
      return std::unexpected(fmt::format("the argument '{}' holds a NUL byte", name));
    std::string variable = "VELK_ARG_";
    // Example: "user-id" becomes VELK_ARG_USER_ID. "a.b" and "a_b" both become VELK_ARG_A_B and
    // both are appended, in the map's key order. In the C locale, bytes above 127 also become '_'.
    for (const unsigned char c : name)
      variable += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
    environment.emplace_back(std::move(variable), value);
  }
  return environment;
}

tools::ToolResult DefaultActionExecutor::run_shell_command(std::string_view command,
                                                           std::uint64_t limit_secs,
                                                           const tools::ToolCallContext& context,
                                                           std::stop_token stop,
                                                           const CommandEnvironment& environment) {
  // The owner picks the shell, so calls of one stream and correlation share its state, such as the
  // working directory and variables.
  auto outcome = shell_pool_->run(ShellOwner(context.stream_id, context.correlation_id), command,
                                  context.project_root.string(), limit_of(limit_secs),
                                  std::move(stop), environment);
  return shell_result_text(limit_secs, outcome);
}

std::string mcp_result_text(const mcp::McpCallResult& result) {
  if (result.content.empty()) return "(no content)";
  // A few bytes past the cut tell that there is more, and where the last whole character ends.
  static constexpr std::size_t kKept = kMcpResultCut + 4;
  std::string text;
  const auto add = [&text](std::string_view piece) {
    // Appends only what still fits under kKept: with 99,998 bytes held, a 10-byte piece keeps 6
    // and later pieces add nothing.
    text.append(piece.substr(0, kKept - std::min(kKept, text.size())));
  };
  // The loop stops once kKept bytes are held, so later parts are never read. The "\n" separators
  // count toward the limit too.
  for (std::size_t i = 0; i < result.content.size() && text.size() < kKept; ++i) {
    if (i > 0) add("\n");
    const nlohmann::json& part = result.content[i].get();
    if (part.is_object()) {
      const auto type = part.find("type");
      const auto value = part.find("text");
      // Only an object whose "type" is the string "text" and whose "text" is a string gives plain
      // text. Anything else, even {"type":"text"} with a numeric text, is written as compact JSON.
      if (type != part.end() && type->is_string() && *type == "text" && value != part.end() &&
          value->is_string()) {
        add(value->get_ref<const std::string&>());
        continue;
      }
    }
    add(jsonio::to_json_text(part));
  }
  // With up to 100,004 bytes held, the cut at 100,000 can tell more text exists and end on a whole
  // character.
  return tools::truncate_tool_output(text, kMcpResultCut);
}

tools::ToolResult shell_result_text(std::uint64_t limit_secs,
                                    const ShellResult<ShellOutput>& outcome) {
  if (!outcome) return std::unexpected("shell session error: " + outcome.error().to_string());
  const ShellOutput& output = *outcome;
  const auto cut = [](const std::string& text) {
    return tools::truncate_tool_output(text, kShellStreamCut);
  };
  // The timeout is checked before the exit code, so a command stopped by its limit reports the
  // timeout whatever code it left.
  if (output.timed_out)
    return std::unexpected(fmt::format("command timed out after {}s\nstdout: {}\nstderr: {}",
                                       limit_secs, cut(output.stdout_text),
                                       cut(output.stderr_text)));
  if (output.exit_code != 0)
    return std::unexpected(fmt::format("exit code {}\nstdout: {}\nstderr: {}", output.exit_code,
                                       cut(output.stdout_text), cut(output.stderr_text)));
  // On success stderr is dropped, and empty stdout gives a fixed text so the model never gets an
  // empty result.
  if (output.stdout_text.empty()) return std::string("(no output)");
  return tools::truncate_tool_output(output.stdout_text, kShellSuccessCut);
}

}  // namespace velk::runtime
