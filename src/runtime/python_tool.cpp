#include "runtime/python_tool.hpp"

#include <fmt/format.h>

namespace velk::runtime {

namespace {

// What the opaque handle points to. The indirection keeps the catalog free of any type of
// ours or of the interpreter's.
struct PythonToolHandle {
  std::shared_ptr<const PythonToolCallable> callable;
};

}  // namespace

std::shared_ptr<void> python_tool_handle(std::shared_ptr<const PythonToolCallable> callable) {
  return std::make_shared<PythonToolHandle>(PythonToolHandle{std::move(callable)});
}

const PythonToolCallable* python_tool_callable(const tools::PythonToolEntry& entry) {
  if (!entry.callable) return nullptr;
  return static_cast<const PythonToolHandle*>(entry.callable.get())->callable.get();
}

tools::ToolResult python_tool_blocking_call(const tools::ToolCatalog& catalog,
                                            std::string_view tool_name,
                                            const nlohmann::json& arguments) {
  const tools::PythonToolEntry* entry = catalog.python_tool(tool_name);
  const PythonToolCallable* callable = entry ? python_tool_callable(*entry) : nullptr;
  if (callable == nullptr)
    return std::unexpected(fmt::format("python tool '{}' not registered", tool_name));
  return callable->call(tool_name, arguments, entry->is_coroutine);
}

}  // namespace velk::runtime
