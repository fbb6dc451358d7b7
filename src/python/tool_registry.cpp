/*
 * Defines the Python ToolRegistry type, which keeps tools as C++ entries, and the _ToolDecorator
 * type that tool(...) returns when called with options only. Tools arrive through register, whose
 * explicit parameters dict goes through json.dumps into parsed JSON, or through the decorator,
 * whose schema comes from infer_tool_schema with its options overriding the inferred name and
 * description. call runs a tool with keyword arguments parsed from JSON text, definitions and get
 * describe tools, and to_intention maps a call to intention JSON. Reading methods hold a
 * SharedBorrow and registering holds an ExclusiveBorrow on the instance's borrow counter; a
 * replaced callable is released only after the registry is whole.
 */
#include "python/tool_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "python/args.hpp"
#include "python/machinery.hpp"
#include "python/py_ref.hpp"
#include "python/python_tools.hpp"
#include "python/quoted.hpp"
#include "python/tool_discovery.hpp"
#include "jsonio/json_convert.hpp"
#include "jsonio/json_writer.hpp"

namespace velk::python {
namespace {

// One registered tool; name is also its key in Registry::index.
struct ToolEntry {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // always an object
  PyRef callable;
  // A tag looked up in kIntentionShapes; none or an unknown tag maps calls to CallCustomTool.
  std::optional<std::string> intention;
  // Decided at registration; call runs the result of an async tool through run_coroutine.
  bool is_async = false;
};

// The entries in registration order (a replaced entry keeps its place), with an index by name.
struct Registry {
  std::vector<ToolEntry> entries;
  // Maps a name to its position in entries; positions never move because entries are only appended
  // or overwritten in place.
  std::unordered_map<std::string, std::size_t> index;

  // The returned pointer points into entries and is good only until a later put appends.
  const ToolEntry* find(const std::string& name) const {
    auto found = index.find(name);
    return found == index.end() ? nullptr : &entries[found->second];
  }

  // Stores `entry`, replacing one of the same name. Runs no Python code: the replaced callable
  // is handed back for the caller to release once the list is whole again.
  PyRef put(ToolEntry entry) {
    // E.g. putting a, b, then a again leaves names [a, b] with the new a in slot 0 and hands back
    // the first a's callable.
    auto found = index.find(entry.name);
    if (found == index.end()) {
      index.emplace(entry.name, entries.size());
      entries.push_back(std::move(entry));
      return {};
    }
    ToolEntry& slot = entries[found->second];
    PyRef old = std::move(slot.callable);
    slot = std::move(entry);
    return old;
  }
};

using RegistryObject = Instance<Registry>;

// Each unset option means the value inferred from the function is used.
struct DecoratorOptions {
  std::optional<std::string> description;
  std::optional<std::string> name;
  std::optional<std::string> intention;
};

// A strong reference to the registry keeps it alive as long as a decorator made by tool(...)
// exists.
struct Decorator {
  DecoratorOptions options;
  PyRef registry;  // the ToolRegistry object; null only after a collection cleared it
};

Registry& registry_of(PyObject* self) {
  return instance_of<Registry>(self)->contents;
}
Py_ssize_t& borrow_of(PyObject* self) {
  return instance_of<Registry>(self)->borrow;
}

// Returns a new reference and throws instead of returning null, so callers may steal it.
PyObject* new_text(std::string_view text) {
  return PyRef::steal_or_raise(
             PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
      .release();
}

PyTypeObject* decorator_type();

// ---- registering

void store_entry(PyObject* self, ToolEntry entry) {
  PyRef replaced = registry_of(self).put(std::move(entry));
  replaced.reset();  // may run Python code (a __del__); the list is whole by now
}

// Registers `func` with the schema the decorator infers from it, under the registry's
// exclusive borrow.
void register_function(PyObject* self, PyObject* func, const DecoratorOptions& options) {
  // The borrow is taken before inferring, so the Python code run by signature and get_type_hints
  // already runs under it.
  ExclusiveBorrow borrow(borrow_of(self));
  InferredToolSchema schema = infer_tool_schema(func);
  ToolEntry entry;
  // Given options win over the inferred name and description; intention has no inferred value.
  entry.name = options.name ? *options.name : std::move(schema.name);
  entry.description = options.description ? *options.description : std::move(schema.description);
  entry.parameters = std::move(schema.parameters);
  // The entry keeps its own reference to the function.
  entry.callable = PyRef::borrow(func);
  entry.intention = options.intention;
  entry.is_async = schema.is_async;
  store_entry(self, std::move(entry));
}

constexpr const char* register_params[] = {"name", "description", "parameters", "callable",
                                           "intention"};
// required = 4 leaves intention optional.
constexpr FunctionDesc register_desc{
    .cls = "ToolRegistry", .name = "register", .positional = register_params, .required = 4};

PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&] {
    // Every argument is bound and converted before anything is stored, so a bad argument leaves
    // the registry unchanged.
    auto bound = bind<5>(register_desc, args, nargs, kwnames);
    ExclusiveBorrow borrow(borrow_of(self));
    ToolEntry entry;
    entry.name = convert_arg("name", [&] { return to_text(bound[0]); });
    entry.description = convert_arg("description", [&] { return to_text(bound[1]); });
    // Only checked to be a dict here; its contents are taken through JSON below.
    convert_arg("parameters", [&] { check_dict(bound[2]); });
    PyObject* callable = bound[3];
    entry.intention = convert_arg("intention", [&] { return to_optional_text(bound[4]); });

    // The dict goes through json.dumps and parse_json_value to become nlohmann JSON; a value
    // json.dumps cannot serialize raises from dumps.
    PyRef json = PyRef::steal_or_raise(PyImport_ImportModule("json"));
    PyRef dumped = PyRef::steal_or_raise(PyObject_CallMethod(json.get(), "dumps", "O", bound[2]));
    std::string text = to_text(dumped.get());
    auto parsed = jsonio::parse_json_value(text);
    if (!parsed)
      raise_error(PyExc_ValueError, fmt::format("Invalid JSON: {}", parsed.error().text()));
    entry.parameters = std::move(*parsed);
    // Whether the callable is a coroutine function is decided now, not at each call.
    entry.is_async = is_coroutine_function(callable);
    entry.callable = PyRef::borrow(callable);
    store_entry(self, std::move(entry));
    Py_RETURN_NONE;
  });
}

DecoratorOptions decorator_options(PyObject* description, PyObject* name, PyObject* intention) {
  DecoratorOptions options;
  options.description = convert_arg("description", [&] { return to_optional_text(description); });
  options.name = convert_arg("name", [&] { return to_optional_text(name); });
  options.intention = convert_arg("intention", [&] { return to_optional_text(intention); });
  return options;
}

constexpr const char* tool_params[] = {"func"};
constexpr KeywordParam tool_keywords[] = {
    {"description", false}, {"name", false}, {"intention", false}};
// func is positional-only and optional; the three options are keyword-only.
constexpr FunctionDesc tool_desc{.cls = "ToolRegistry",
                                 .name = "tool",
                                 .positional = tool_params,
                                 .positional_only = 1,
                                 .required = 0,
                                 .keyword_only = tool_keywords};

PyObject* registry_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<4>(tool_desc, args, nargs, kwnames);
    // Options are converted first, so a bad option raises in both forms.
    DecoratorOptions options = decorator_options(bound[1], bound[2], bound[3]);
    PyObject* func = bound[0];
    // Given the function directly, as with @registry.tool, it is registered at once and returned
    // unchanged, so the decorated name still binds to it. Called with options only, func is absent
    // or None and a _ToolDecorator carries the options to the function that follows.
    if (func != nullptr && func != Py_None) {
      register_function(self, func, options);
      return Py_NewRef(func);
    }
    return make_object(decorator_type(), Decorator{std::move(options), PyRef::borrow(self)});
  });
}

// ---- using the tools

const ToolEntry& entry_or_raise(const Registry& registry, const std::string& name) {
  const ToolEntry* entry = registry.find(name);
  // E.g. an unknown "foo" raises KeyError("Unknown tool: foo").
  if (entry == nullptr) raise_error(PyExc_KeyError, fmt::format("Unknown tool: {}", name));
  return *entry;
}

constexpr const char* call_params[] = {"name", "arguments_json"};
constexpr FunctionDesc call_desc{
    .cls = "ToolRegistry", .name = "call", .positional = call_params, .required = 2};

PyObject* registry_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<2>(call_desc, args, nargs, kwnames);
    std::string name = convert_arg("name", [&] { return to_text(bound[0]); });
    std::string arguments = convert_arg("arguments_json", [&] { return to_text(bound[1]); });
    // The borrow is taken only after the arguments are converted.
    SharedBorrow borrow(borrow_of(self));
    const ToolEntry& entry = entry_or_raise(registry_of(self), name);
    // Own references: the tool may run any Python code, none of which can change the list while
    // the shared borrow is held, but nothing below needs the entry itself.
    PyRef callable = PyRef::borrow(entry.callable.get());
    const bool is_async = entry.is_async;

    auto parsed = jsonio::parse_json_value(arguments);
    if (!parsed)
      raise_error(PyExc_ValueError,
                  fmt::format("Invalid JSON arguments: {}", parsed.error().text()));
    // E.g. arguments_json '{"query": "x"}' becomes the keyword arguments of search(query="x"),
    // called with no positional ones.
    PyRef kwargs = json_text_to_py(*parsed);
    PyRef empty = PyRef::steal_or_raise(PyTuple_New(0));
    PyRef result = PyRef::steal_or_raise(PyObject_Call(callable.get(), empty.get(), kwargs.get()));
    // A coroutine function's result is run to completion before being turned into text.
    if (is_async) result = run_coroutine(result.get());
    // The answer is always str() of the result, so a tool returning None answers "None".
    return PyRef::steal_or_raise(PyObject_Str(result.get())).release();
  });
}

// Builds {name, description, parameters}; parameters is converted from the stored JSON on each
// call, so callers get fresh objects.
PyObject* definition_dict(const ToolEntry& entry) {
  PyRef dict = PyRef::steal_or_raise(PyDict_New());
  // new_text throws rather than returning null, so steal always receives an object.
  PyRef name = PyRef::steal(new_text(entry.name));
  PyRef description = PyRef::steal(new_text(entry.description));
  PyRef parameters = json_text_to_py(entry.parameters);
  if (PyDict_SetItemString(dict.get(), "name", name.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "description", description.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "parameters", parameters.get()) < 0)
    raise_pending();
  return dict.release();
}

PyObject* registry_definitions(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    const Registry& registry = registry_of(self);
    // Entries come out in registration order, a replaced tool keeping its first place.
    PyRef list = PyRef::steal_or_raise(PyList_New(0));
    // By index: converting runs Python code, but nothing can register meanwhile.
    for (std::size_t i = 0; i < registry.entries.size(); ++i) {
      PyRef dict = PyRef::steal(definition_dict(registry.entries[i]));
      if (PyList_Append(list.get(), dict.get()) < 0) raise_pending();
    }
    return list.release();
  });
}

constexpr const char* get_params[] = {"name"};
constexpr FunctionDesc get_desc{
    .cls = "ToolRegistry", .name = "get", .positional = get_params, .required = 1};

PyObject* registry_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<1>(get_desc, args, nargs, kwnames);
    std::string name = convert_arg("name", [&] { return to_text(bound[0]); });
    SharedBorrow borrow(borrow_of(self));
    const ToolEntry* entry = registry_of(self).find(name);
    // Unknown names give None here, whereas call and to_intention raise KeyError.
    if (entry == nullptr) Py_RETURN_NONE;
    return definition_dict(*entry);
  });
}

PyObject* registry_names(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    const Registry& registry = registry_of(self);
    PyRef list = PyRef::steal_or_raise(PyList_New(0));
    for (const ToolEntry& entry : registry.entries) {
      PyRef text = PyRef::steal(new_text(entry.name));
      if (PyList_Append(list.get(), text.get()) < 0) raise_pending();
    }
    return list.release();
  });
}

// ---- intentions

// How a tag turns the call's arguments into an intention: the variant name, its text fields in
// order, and whether an optional `timeout_secs` follows them.
struct IntentionShape {
  std::string_view tag;
  std::string_view variant;
  std::array<std::string_view, 2> fields;  // unused places are empty
  // Only execute_shell_command sets it.
  bool timeout = false;
};

// Tags a tool may carry as its intention; any tag not listed here maps to CallCustomTool.
constexpr IntentionShape kIntentionShapes[] = {
    {"read_file", "ReadFile", {"path", ""}},
    {"write_file", "WriteFile", {"path", "content"}},
    {"web_search", "WebSearch", {"query", ""}},
    {"web_scrape", "WebScrape", {"url", ""}},
    {"write_memory", "WriteMemory", {"key", "content"}},
    {"spawn_sub_agent", "SpawnSubAgent", {"name", "task"}},
    {"execute_shell_command", "ExecuteShellCommand", {"command", ""}, true},
};

const IntentionShape* shape_of(const std::optional<std::string>& tag) {
  // No tag, or a tag absent from the table, yields null and thus a custom intention.
  if (!tag) return nullptr;
  for (const IntentionShape& shape : kIntentionShapes)
    if (shape.tag == *tag) return &shape;
  return nullptr;
}

// {"<Variant>":{<fields in order>}}: the intention keyed by its variant name.
std::string shaped_intention(const IntentionShape& shape, const std::string& tool_name,
                             const std::string& arguments) {
  // Unlike the custom path, a known tag requires the arguments to be valid JSON.
  auto parsed = jsonio::parse_json_value(arguments);
  if (!parsed)
    raise_error(PyExc_ValueError, fmt::format("Invalid JSON arguments for intention '{}': {}",
                                              tool_name, parsed.error().text()));
  std::string out;
  jsonio::JsonWriter writer(out);
  writer.begin_object();
  writer.key(shape.variant);
  writer.begin_object();
  // Each named field must be a string in an arguments object, and other keys are dropped. E.g.
  // write_file with {"path": "a.txt", "content": "hi", "mode": 1} gives a WriteFile object holding
  // only path and content; arguments that are not an object fail at the first field.
  for (std::string_view field : shape.fields) {
    if (field.empty()) continue;
    const nlohmann::json* value = nullptr;
    if (parsed->is_object()) {
      auto found = parsed->find(std::string(field));
      if (found != parsed->end()) value = &*found;
    }
    if (value == nullptr || !value->is_string())
      raise_error(PyExc_ValueError,
                  fmt::format("Missing or non-string field '{}' in arguments for intention '{}'",
                              field, tool_name));
    writer.key(field);
    writer.string(value->get_ref<const std::string&>());
  }
  // An unsigned integer timeout is kept; anything else, whether missing, negative, fractional or
  // text, is written as null. E.g. {"command": "ls", "timeout_secs": 5} gives an
  // ExecuteShellCommand object with command "ls" and timeout_secs 5.
  if (shape.timeout) {
    writer.key("timeout_secs");
    // parsed is an object here: the shape's command field was found in it above, or the call
    // already raised.
    auto found = parsed->find("timeout_secs");
    if (found != parsed->end() && found->is_number_unsigned()) {
      writer.u64(found->get<std::uint64_t>());
    } else {
      writer.null();
    }
  }
  writer.end_object();
  writer.end_object();
  return out;
}

// The arguments stay the raw JSON text, stored as a string and never parsed, so this path accepts
// any text. E.g. tool "search" gives CallCustomTool with tool_name "search" and arguments holding
// that text verbatim.
std::string custom_intention(const std::string& tool_name, const std::string& arguments) {
  std::string out;
  jsonio::JsonWriter writer(out);
  writer.begin_object();
  writer.key("CallCustomTool");
  writer.begin_object();
  writer.key("tool_name");
  writer.string(tool_name);
  writer.key("arguments");
  writer.string(arguments);
  writer.end_object();
  writer.end_object();
  return out;
}

constexpr const char* intention_params[] = {"name", "arguments_json"};
constexpr FunctionDesc intention_desc{
    .cls = "ToolRegistry", .name = "to_intention", .positional = intention_params, .required = 2};

PyObject* registry_to_intention(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<2>(intention_desc, args, nargs, kwnames);
    std::string name = convert_arg("name", [&] { return to_text(bound[0]); });
    std::string arguments = convert_arg("arguments_json", [&] { return to_text(bound[1]); });
    SharedBorrow borrow(borrow_of(self));
    const ToolEntry& entry = entry_or_raise(registry_of(self), name);
    // The entry's tag alone picks the shaped or the custom form.
    const IntentionShape* shape = shape_of(entry.intention);
    return new_text(shape != nullptr ? shaped_intention(*shape, name, arguments)
                                     : custom_intention(name, arguments));
  });
}

// ---- special methods

Py_ssize_t registry_length(PyObject* self) {
  return guarded([&]() -> Py_ssize_t {
    SharedBorrow borrow(borrow_of(self));
    return static_cast<Py_ssize_t>(registry_of(self).entries.size());
  });
}

int registry_contains(PyObject* self, PyObject* value) {
  return guarded([&]() -> int {
    // The value is converted before the borrow is taken.
    std::string name = to_text(value);
    SharedBorrow borrow(borrow_of(self));
    return registry_of(self).find(name) != nullptr ? 1 : 0;
  });
}

PyObject* registry_repr(PyObject* self) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    std::vector<std::string> names;
    for (const ToolEntry& entry : registry_of(self).entries) names.push_back(entry.name);
    // quoted_list renders the names in registration order.
    return new_text(fmt::format("ToolRegistry(tools={})", quoted_list(names)));
  });
}

constexpr FunctionDesc registry_new_desc{
    .cls = "ToolRegistry", .name = "__new__", .positional = {}, .required = 0};

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // ToolRegistry() takes no arguments; bind rejects any.
    bind<0>(registry_new_desc, args, kwargs);
    return construct_object(type, Registry{});
  });
}

int registry_traverse(PyObject* self, visitproc visit, void* arg) {
  // Heap-type instances hold their type, so it is visited too.
  Py_VISIT(Py_TYPE(self));
  // Each callable is a strong reference that may close a cycle back to the registry, e.g. a
  // function whose globals hold the registry.
  for (const ToolEntry& entry : registry_of(self).entries) Py_VISIT(entry.callable.get());
  return 0;
}

int registry_clear(PyObject* self) {
  // Taken out first: releasing a callable may run Python code that looks at the registry.
  Registry taken = std::move(registry_of(self));
  // The live registry is emptied before `taken` goes out of scope and drops the callables, so code
  // run by that release sees an empty, consistent registry.
  registry_of(self) = Registry{};
  return 0;
}

void registry_dealloc(PyObject* self) {
  // Untracked first so the collector never visits a half-destroyed object.
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  instance_of<Registry>(self)->contents.~Registry();
  type->tp_free(self);
  // The type is released last, after the memory, because this instance held a reference to it.
  Py_DECREF(type);
}

// Each docstring begins with a "name(...)\n--\n\n" line, from which Python derives the method's
// __text_signature__.
PyMethodDef registry_methods[] = {
    {"register", as_method(registry_register), kFastKeywords,
     "register($self, name, description, parameters, callable, intention=None)\n--\n\n"
     "Register a Python callable as a tool with explicit metadata.\n"
     "\n"
     "Args:\n"
     "    name: Tool name (what the LLM will call).\n"
     "    description: Human-readable description for the LLM.\n"
     "    parameters: JSON Schema dict for function parameters.\n"
     "    callable: The Python function to invoke.\n"
     "    intention: Optional ZUVE intention tag for contract mapping."},
    {"tool", as_method(registry_tool), kFastKeywords,
     "tool($self, func=None, /, *, description=None, name=None, intention=None)\n--\n\n"
     "Decorator to register a Python function as a tool.\n"
     "\n"
     "Supports two forms:\n"
     "    @registry.tool            infers name, description and parameters from the function\n"
     "    @registry.tool(description=..., name=..., intention=...)\n"
     "                              the same, with the given values in place of the inferred"},
    {"call", as_method(registry_call), kFastKeywords,
     "call($self, name, arguments_json)\n--\n\n"
     "Invoke a registered tool by name with JSON arguments string.\n"
     "\n"
     "Handles both sync and async Python callables. For async functions,\n"
     "uses `asyncio.run()` to execute the coroutine.\n"
     "\n"
     "Returns the result as a string (str() of the return value)."},
    {"definitions", registry_definitions, METH_NOARGS,
     "definitions($self)\n--\n\n"
     "Get all tool definitions as a list of dicts for the LLM API.\n"
     "\n"
     "Each dict has `name`, `description`, and `parameters` keys."},
    {"to_intention", as_method(registry_to_intention), kFastKeywords,
     "to_intention($self, name, arguments_json)\n--\n\n"
     "Map a tool call to an ZUVE Intention JSON string.\n"
     "\n"
     "A tool registered with one of the known intention tags maps to that intention, its\n"
     "fields taken from the arguments; any other tool maps to CallCustomTool.\n"
     "\n"
     "Returns the Intention serialized as JSON."},
    {"names", registry_names, METH_NOARGS, "names($self)\n--\n\nList all registered tool names."},
    {"get", as_method(registry_get), kFastKeywords,
     "get($self, name)\n--\n\nGet a single tool definition by name, or None."},
    {nullptr, nullptr, 0, nullptr},
};

// The sequence slots give len(registry) and `name in registry`.
PyType_Slot registry_slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(registry_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(registry_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(registry_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(registry_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_repr, reinterpret_cast<void*>(registry_repr)},
    {Py_sq_length, reinterpret_cast<void*>(registry_length)},
    {Py_sq_contains, reinterpret_cast<void*>(registry_contains)},
    {Py_tp_methods, registry_methods},
    {0, nullptr},
};

// GC support is needed because entries hold callables that can reference the registry.
PyType_Spec registry_spec = {"builtins.ToolRegistry", sizeof(RegistryObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, registry_slots};

const ClassSpec registry_class = {
    "ToolRegistry",
    "()",
    "Registry of Python tools. Bridges `@tool`-decorated Python functions\n"
    "to [`ToolDefinition`] for LLM providers and handles invocation.\n"
    "\n"
    "Usage:\n"
    "    registry = ToolRegistry()\n"
    "\n"
    "    @registry.tool\n"
    "    def search(query: str) -> str:\n"
    "        \"\"\"Search the web for information.\"\"\"\n"
    "        ...\n"
    "\n"
    "    @registry.tool(description=\"Read a file\", intention=\"read_file\")\n"
    "    def read(path: str) -> str:\n"
    "        ...",
    &registry_spec,
};

PyTypeObject* registry_type_cache = nullptr;

// ---- _ToolDecorator

Decorator& decorator_of(PyObject* self) {
  return instance_of<Decorator>(self)->contents;
}

constexpr const char* decorator_params[] = {"func"};
constexpr FunctionDesc decorator_call_desc{
    .cls = "_ToolDecorator", .name = "__call__", .positional = decorator_params, .required = 1};

PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto bound = bind<1>(decorator_call_desc, args, kwargs);
    PyObject* func = bound[0];
    Decorator& decorator = decorator_of(self);
    // Own reference: registering runs Python code while the decorator must stay whole.
    PyRef registry = PyRef::borrow(decorator.registry.get());
    // The registry is null only after decorator_clear ran during collection.
    if (!registry) raise_error(PyExc_RuntimeError, "the decorator's registry is gone");
    // Copied out so registration does not depend on the decorator staying intact while Python code
    // runs.
    const DecoratorOptions options = decorator.options;
    register_function(registry.get(), func, options);
    // The function itself is returned, so the decorated name stays bound to it.
    return Py_NewRef(func);
  });
}

PyObject* decorator_new(PyTypeObject*, PyObject*, PyObject*) {
  // _ToolDecorator cannot be constructed from Python; instances come only from ToolRegistry.tool.
  return guarded([]() -> PyObject* { refuse_construction("_ToolDecorator"); });
}

int decorator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(decorator_of(self).registry.get());
  return 0;
}

int decorator_clear(PyObject* self) {
  // Dropping the registry reference breaks a cycle such as a registry reachable again from the
  // decorator it made.
  decorator_of(self).registry.reset();
  return 0;
}

void decorator_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  // Destroying contents releases the registry reference and the option strings.
  instance_of<Decorator>(self)->contents.~Decorator();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot decorator_slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(decorator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decorator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(decorator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(decorator_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_call, reinterpret_cast<void*>(decorator_call)},
    {0, nullptr},
};

// GC support is needed because the decorator holds a strong reference to a registry.
PyType_Spec decorator_spec = {"builtins._ToolDecorator", sizeof(Instance<Decorator>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, decorator_slots};

const ClassSpec decorator_class = {
    "_ToolDecorator",
    nullptr,
    "Internal decorator returned by `ToolRegistry.tool(description=..., ...)`.\n"
    "Captures registration options and applies them when called with a function.",
    &decorator_spec,
};

PyTypeObject* decorator_type_cache = nullptr;

PyTypeObject* decorator_type() {
  return required_type_object(decorator_type_cache, decorator_class);
}

}  // namespace

PyTypeObject* tool_registry_type() {
  return type_object(registry_type_cache, registry_class);
}

}  // namespace velk::python
