/*
 * Runs each tool file of a project as a Python module and turns the marked callables in its
 * namespace into discovered tools. scan_python_tools takes the interpreter lock and hands each
 * file to scan_file. scan_file reads the source, picks or reuses a module registered in
 * sys.modules, compiles and runs the source in that module's dict, then lets tools_of_namespace
 * inspect every value whose `_velk_tool` is True through infer_tool_schema and the option
 * attributes. Python errors travel as a thrown PyErrorSet and are caught per file, so any failure
 * becomes one FileFailure: that file gives no tools while the other files still count.
 */
#include "python/tool_discovery.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "config/python_tool_files.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"
#include "python/python_tools.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace velk::python {

namespace {

// The module attribute that says which file a module was made from, by a discovery.
constexpr const char* kSourceMarker = "__velk_tool_source__";

// These three helpers own the new reference they get and leave a null result, which means a
// pending exception, to PyRef::steal_or_raise; callers here catch its throw as PyErrorSet.
PyRef import(const char* name) {
  return PyRef::steal_or_raise(PyImport_ImportModule(name));
}

PyRef attribute(PyObject* object, const char* name) {
  return PyRef::steal_or_raise(PyObject_GetAttrString(object, name));
}

PyRef call1(PyObject* function, PyObject* argument) {
  return PyRef::steal_or_raise(PyObject_CallOneArg(function, argument));
}

// The type's tp_name for error texts, e.g. "list" for a list or "NoneType" for None.
std::string type_name(PyObject* object) {
  return Py_TYPE(object)->tp_name;
}

// A str's UTF-8 text; anything else raises TypeError.
std::string text_of(PyObject* object) {
  if (!PyUnicode_Check(object))
    raise_error(PyExc_TypeError,
                fmt::format("'{}' object cannot be converted to 'PyString'", type_name(object)));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  // Encoding fails for a str holding lone surrogates; that pending error is rethrown.
  if (data == nullptr) raise_pending();
  // The explicit size keeps any embedded NUL characters in the copy.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string first_doc_line(PyObject* callable) {
  PyObject* doc = PyObject_GetAttrString(callable, "__doc__");
  // A missing or unreadable __doc__ just means no description, not a failure.
  if (doc == nullptr) {
    PyErr_Clear();
    return {};
  }
  PyRef held = PyRef::steal(doc);
  // An undocumented function has __doc__ None, which lands here as an empty description.
  if (!PyUnicode_Check(doc)) return {};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(doc, &size);
  if (data == nullptr) {
    PyErr_Clear();  // a docstring that is not valid text counts as none
    return {};
  }
  std::string_view text(data, static_cast<std::size_t>(size));
  // find gives npos when there is no line break, so substr keeps the whole text; e.g. "Search the
  // web.\r\nMore" becomes "Search the web.\r", which loses its \r below before trimming.
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(util::trim_white_space(text));
}

// get_origin / get_args of typing, with a raising call reported as none.
std::optional<PyRef> typing_call(PyObject* typing, const char* name, PyObject* annotation) {
  // Only the call itself is excused: failing to look up the typing function still throws.
  PyRef function = attribute(typing, name);
  PyObject* result = PyObject_CallOneArg(function.get(), annotation);
  if (result == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return PyRef::steal(result);
}

void require_tuple(PyObject* object) {
  if (!PyTuple_Check(object))
    raise_error(PyExc_TypeError,
                fmt::format("'{}' object cannot be converted to 'PyTuple'", type_name(object)));
}

}  // namespace

nlohmann::json annotation_to_json_schema(PyObject* annotation) {
  struct Simple {
    PyTypeObject* type;
    const char* schema;
  };
  const Simple simple[] = {{&PyUnicode_Type, "string"},
                           {&PyLong_Type, "integer"},
                           {&PyFloat_Type, "number"},
                           {&PyBool_Type, "boolean"}};
  // Compared by identity, so a subclass of str falls through to the later rules, and bool, though
  // a subclass of int, maps to boolean rather than integer.
  for (const Simple& s : simple)
    if (annotation == reinterpret_cast<PyObject*>(s.type)) return {{"type", s.schema}};

  const auto* list_type = reinterpret_cast<PyObject*>(&PyList_Type);
  const auto* dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
  // typing is fetched through the import system on every call, including each recursive one for a
  // Union member or list item.
  PyRef typing = import("typing");
  std::optional<PyRef> origin = typing_call(typing.get(), "get_origin", annotation);
  // get_origin gives None for plain classes such as list or a user class, so those skip the
  // generic handling.
  if (origin && origin->get() != Py_None) {
    PyRef union_form = attribute(typing.get(), "Union");
    // E.g. Optional[int] is Union[int, None]: get_args gives (int, NoneType) and the first member
    // that is not NoneType, int, decides the schema, {"type": "integer"}; with no such member the
    // Union falls through to the string fallback.
    if (origin->get() == union_form.get()) {
      if (std::optional<PyRef> args = typing_call(typing.get(), "get_args", annotation)) {
        require_tuple(args->get());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args->get()); ++i) {
          PyObject* member = PyTuple_GET_ITEM(args->get(), i);
          if (member != reinterpret_cast<PyObject*>(Py_TYPE(Py_None)))
            return annotation_to_json_schema(member);
        }
      }
    }
    // list[str] gives origin list and args (str,), hence {"type": "array", "items": {"type":
    // "string"}}; typing.List alone has empty args and keeps items {}.
    if (origin->get() == list_type) {
      nlohmann::json items = nlohmann::json::object();
      if (std::optional<PyRef> args = typing_call(typing.get(), "get_args", annotation)) {
        require_tuple(args->get());
        if (PyTuple_GET_SIZE(args->get()) > 0)
          items = annotation_to_json_schema(PyTuple_GET_ITEM(args->get(), 0));
      }
      return {{"type", "array"}, {"items", std::move(items)}};
    }
    // Key and value types of a dict are not described.
    if (origin->get() == dict_type) return {{"type", "object"}};
  }
  // A bare list or dict has no origin and lands here.
  if (annotation == list_type) return {{"type", "array"}};
  if (annotation == dict_type) return {{"type", "object"}};
  // Any other annotation, such as a user class or None, becomes a string.
  return {{"type", "string"}};
}

InferredToolSchema infer_tool_schema(PyObject* callable) {
  PyRef inspect = import("inspect");
  InferredToolSchema out;
  out.name = text_of(attribute(callable, "__name__").get());
  out.description = first_doc_line(callable);

  // truth is -1 when the check raises and 1 for true; only 1 marks the tool as async.
  PyRef is_coroutine = call1(attribute(inspect.get(), "iscoroutinefunction").get(), callable);
  const int truth = PyObject_IsTrue(is_coroutine.get());
  if (truth < 0) raise_pending();
  out.is_async = truth == 1;

  // inspect.signature raises for callables it cannot describe, and that error propagates to the
  // caller.
  PyRef signature = call1(attribute(inspect.get(), "signature").get(), callable);
  PyRef parameters = attribute(signature.get(), "parameters");
  // items() yields (name, Parameter) pairs in signature order, which sets the order of the
  // required list.
  PyRef items = PyRef::steal_or_raise(PyObject_CallMethod(parameters.get(), "items", nullptr));

  PyRef typing = import("typing");
  // get_type_hints evaluates string annotations and can raise, e.g. NameError for a name it cannot
  // resolve; its result also holds the return annotation, which no parameter looks up.
  PyRef hints = call1(attribute(typing.get(), "get_type_hints").get(), callable);
  if (!PyDict_Check(hints.get()))
    raise_error(PyExc_TypeError,
                fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(hints.get())));
  // Parameter.empty is the sentinel default of a parameter without one; it is matched by identity
  // below.
  PyRef empty = attribute(attribute(inspect.get(), "Parameter").get(), "empty");

  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  PyRef iterator = PyRef::steal_or_raise(PyObject_GetIter(items.get()));
  // PyIter_Next returns null both at the end and on error, so the check after the loop tells the
  // two apart.
  while (PyRef pair = PyRef::steal(PyIter_Next(iterator.get()))) {
    require_tuple(pair.get());
    if (PyTuple_GET_SIZE(pair.get()) != 2)
      raise_error(PyExc_ValueError, "signature item is not a (name, parameter) pair");
    PyObject* name_object = PyTuple_GET_ITEM(pair.get(), 0);
    PyObject* parameter = PyTuple_GET_ITEM(pair.get(), 1);
    std::string name = text_of(name_object);
    // Borrowed from hints, which stays alive for the whole loop.
    PyObject* hint = PyDict_GetItemWithError(hints.get(), name_object);  // borrowed
    if (hint == nullptr && PyErr_Occurred()) raise_pending();
    // E.g. def f(x, n: int = 3) gives x as {"type": "string"} and n as {"type": "integer"}, with
    // required ["x"]; *args and **kwargs also have the empty default and so are required too.
    properties[name] = hint ? annotation_to_json_schema(hint) : nlohmann::json{{"type", "string"}};
    PyRef default_value = attribute(parameter, "default");
    if (default_value.get() == empty.get()) required.push_back(std::move(name));
  }
  if (PyErr_Occurred()) raise_pending();

  out.parameters = {
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  return out;
}

namespace {

// Why one file gave none of its tools.
struct FileFailure {
  std::string text;
  // 0 when the failing line is unknown.
  long line = 0;
};

// What one file gave: its tools, or the reason it gave none.
using FileOutcome = std::expected<std::vector<assembly::DiscoveredPythonTool>, FileFailure>;

// An integer attribute, or 0 when it is missing or no int.
long long_attribute(PyObject* object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value == nullptr) {
    PyErr_Clear();
    return 0;
  }
  PyRef held = PyRef::steal(value);
  if (!PyLong_Check(value)) return 0;
  // Negative numbers and values too large for long both end as 0: an overflow makes PyLong_AsLong
  // give -1 with an error, which is cleared and then clamped.
  const long number = PyLong_AsLong(value);
  if (number == -1 && PyErr_Occurred()) PyErr_Clear();
  return number < 0 ? 0 : number;
}

// Whether a code object's file name is `file`.
bool frame_in(PyObject* traceback, const std::string& file) {
  PyObject* frame = PyObject_GetAttrString(traceback, "tb_frame");
  if (frame == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyRef held_frame = PyRef::steal(frame);
  PyObject* code = PyObject_GetAttrString(frame, "f_code");
  if (code == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyRef held_code = PyRef::steal(code);
  PyObject* name = PyObject_GetAttrString(code, "co_filename");
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyRef held_name = PyRef::steal(name);
  // A non-str or unencodable file name counts as a mismatch; the PyErr_Clear below does nothing
  // when no error is pending.
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return file == text;
}

// The failure of running `file`, from the pending exception: its type and message, and the
// file's line it came from. A syntax error says its own line (its message then without the
// "(file, line n)" that str() adds); anything raised while the file ran has the file's deepest
// frame in its traceback (for an import of a missing module, the line of the import).
FileFailure run_failure(const std::string& file) {
  // Without a pending exception the text stays generic and the line unknown.
  if (!PyErr_Occurred()) return {.text = "import: unknown error"};
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing makes value an exception instance, so attributes such as lineno and msg can be
  // read from it.
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback is attached to the instance so it travels with it once the error is restored.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  long line = 0;
  std::optional<std::string> syntax_message;
  // GivenExceptionMatches accepts subclasses, so IndentationError and TabError take this branch
  // too.
  if (value != nullptr && PyErr_GivenExceptionMatches(type, PyExc_SyntaxError)) {
    line = long_attribute(value, "lineno");
    PyObject* message = PyObject_GetAttrString(value, "msg");
    if (message == nullptr) {
      PyErr_Clear();
    } else {
      PyRef held = PyRef::steal(message);
      const char* text = PyUnicode_Check(message) ? PyUnicode_AsUTF8(message) : nullptr;
      if (text != nullptr) syntax_message = text;
      // Clears any error from the UTF-8 conversion; a msg that cannot be read leaves the full text
      // in place.
      PyErr_Clear();
    }
  } else {
    for (PyObject* at = traceback; at != nullptr && at != Py_None;) {
      if (frame_in(at, file)) line = long_attribute(at, "tb_lineno");
      PyObject* next = PyObject_GetAttrString(at, "tb_next");
      if (next == nullptr) {
        PyErr_Clear();
        break;
      }
      Py_DECREF(next);  // still held by `at`, which the traceback chain keeps alive
      at = next;
    }
  }
  // Hands the references back as the pending error, which take_exception_text then turns into
  // text.
  PyErr_Restore(type, value, traceback);
  std::string text = take_exception_text();
  // Keeps the text up to its first colon and appends the bare msg, dropping whatever str() added;
  // with no colon the whole text serves as the prefix.
  if (syntax_message) text = fmt::format("{}: {}", text.substr(0, text.find(':')), *syntax_message);
  return {.text = "import: " + text, .line = line};
}

// The text of the pending exception, for a failure text.
std::string pending_text() {
  // Used after a caught PyErrorSet; with nothing pending the failure still gets a text.
  return PyErr_Occurred() ? take_exception_text() : std::string("unknown error");
}

std::optional<std::string> read_source(const std::filesystem::path& file, std::string& error) {
  const auto failed = [&](int code) {
    error = fmt::format("read: {}", std::error_code(code, std::generic_category()).message());
    return std::nullopt;
  };
  // O_CLOEXEC keeps the descriptor from being inherited by processes started meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // E.g. a missing file gives "read: No such file or directory".
  if (fd < 0) return failed(errno);
  std::string source;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved first because close may change it.
      const int code = errno;
      ::close(fd);
      return failed(code);
    }
    source.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // The whole file must be valid UTF-8 before it is handed to the compiler as text.
  if (!util::is_valid_utf8(source)) {
    error = "read: stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return source;
}

std::string identity_of(const std::filesystem::path& file) {
  std::error_code error;
  // weakly_canonical resolves symlinks and dot segments as far as the path exists, so two
  // spellings of one file share an identity; if it fails the absolute path is tried, and if that
  // fails too the path is used as given.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(file, error);
  if (error) canonical = std::filesystem::absolute(file, error);
  return (error ? file : canonical).string();
}

// Whether `module` was made by a discovery from the file `identity`.
bool made_from(PyObject* module, const std::string& identity) {
  PyObject* marker = PyObject_GetAttrString(module, kSourceMarker);
  if (marker == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyRef held = PyRef::steal(marker);
  if (!PyUnicode_Check(marker)) return false;
  const char* text = PyUnicode_AsUTF8(marker);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return identity == text;
}

// Whether importing `name` would find something (a module of the standard library, an
// installed package): a file registered under it would shadow that for the whole process.
bool importable(const std::string& name) {
  if (name.find('.') != std::string::npos) return true;  // looking would import its parents
  try {
    PyRef util = import("importlib.util");
    PyRef text = PyRef::steal_or_raise(PyUnicode_FromStringAndSize(name.data(), name.size()));
    PyRef spec = call1(attribute(util.get(), "find_spec").get(), text.get());
    return spec.get() != Py_None;
  } catch (const PyErrorSet&) {
    PyErr_Clear();
    return true;
  }
}

PyObject* registered_module(PyObject* modules, const std::string& name) {
  // PyDict_GetItemString gives a borrowed reference, or null both when the name is absent and when
  // the lookup fails.
  PyObject* found = PyDict_GetItemString(modules, name.c_str());  // borrowed
  return found;
}

struct ChosenModule {
  PyRef module;
  std::string name;
  // True only when this scan made the module, so only such a module is unregistered after a failed
  // run; a reused module stays registered.
  bool created = false;
};

ChosenModule choose_module(const std::string& stem, const std::string& identity,
                           const std::filesystem::path& file) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  auto reuse = [&](const std::string& name) -> std::optional<ChosenModule> {
    PyObject* existing = registered_module(modules, name);
    if (existing != nullptr && made_from(existing, identity))
      return ChosenModule{PyRef::borrow(existing), name, false};
    return std::nullopt;
  };
  // A module this same file made under its stem on an earlier scan is reused.
  if (auto reused = reuse(stem)) return std::move(*reused);

  std::string name = stem;
  // The stem is kept only when no module of that name is loaded and nothing importable carries it.
  // E.g. tools/json.py gets "_velk_tool_<16 hex digits of the identity's hash>_json", leaving the
  // standard json module alone.
  if (registered_module(modules, stem) != nullptr || importable(stem)) {
    name = fmt::format("_velk_tool_{:016x}_{}", std::hash<std::string>{}(identity), stem);
    if (auto reused = reuse(name)) return std::move(*reused);
  }
  // Registered in sys.modules before the code runs, so an import of this name during the run finds
  // the module being filled.
  ChosenModule chosen{PyRef::steal_or_raise(PyModule_New(name.c_str())), name, true};
  PyObject* dict = PyModule_GetDict(chosen.module.get());  // borrowed
  PyRef path_text = PyRef::steal_or_raise(PyUnicode_FromString(file.string().c_str()));
  PyRef marker = PyRef::steal_or_raise(PyUnicode_FromString(identity.c_str()));
  // __file__ and __builtins__ give the code its usual module globals; the marker lets a later scan
  // recognize the module through made_from.
  if (PyDict_SetItemString(dict, "__file__", path_text.get()) != 0 ||
      PyDict_SetItemString(dict, kSourceMarker, marker.get()) != 0 ||
      PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) != 0 ||
      PyDict_SetItemString(modules, name.c_str(), chosen.module.get()) != 0)
    raise_pending();
  return chosen;
}

// An optional str option: absent (reading raises) or None gives none.
std::expected<std::optional<std::string>, std::string> str_option(PyObject* object,
                                                                  const char* name) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef held = PyRef::steal(value);
  // None counts as not set, the same as a missing attribute; any other non-str value fails with
  // the attribute's name in front of the error text.
  if (value == Py_None) return std::nullopt;
  try {
    return text_of(value);
  } catch (const PyErrorSet&) {
    return std::unexpected(fmt::format("{}: {}", name, pending_text()));
  }
}

std::string bool_conversion_text(PyObject* value) {
  return fmt::format("'{}' object cannot be converted to 'PyBool'", type_name(value));
}

std::expected<std::vector<assembly::DiscoveredPythonTool>, std::string> tools_of_namespace(
    PyObject* module, const std::filesystem::path& file) {
  // Iterates a copy: getattr and introspection below run Python code that may change the module's
  // namespace while PyDict_Next walks it.
  PyRef names = PyRef::steal_or_raise(PyDict_Copy(PyModule_GetDict(module)));
  std::vector<assembly::DiscoveredPythonTool> tools;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;    // borrowed
  PyObject* value = nullptr;  // borrowed
  while (PyDict_Next(names.get(), &position, &key, &value)) {
    // Its own reference keeps the value alive across the Python code run below.
    PyRef held_value = PyRef::borrow(value);
    // Every namespace value is probed, imported modules and classes included; one without the
    // attribute is skipped.
    PyObject* marker = PyObject_GetAttrString(value, "_velk_tool");
    if (marker == nullptr) {
      PyErr_Clear();
      continue;
    }
    PyRef held_marker = PyRef::steal(marker);
    // A marker that is set but not a bool, e.g. 1, fails the whole file instead of being skipped.
    if (!PyBool_Check(marker)) return std::unexpected(bool_conversion_text(marker));
    if (marker == Py_False) continue;
    if (!PyUnicode_Check(key))
      return std::unexpected(
          fmt::format("attribute name not a string: '{}' object cannot be converted to 'PyString'",
                      type_name(key)));

    InferredToolSchema schema;
    try {
      schema = infer_tool_schema(value);
    } catch (const PyErrorSet&) {
      // One callable whose schema cannot be inferred fails the whole file.
      return std::unexpected("introspect: " + pending_text());
    }
    auto name = str_option(value, "_velk_tool_name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto description = str_option(value, "_velk_tool_description");
    if (!description) return std::unexpected(std::move(description.error()));
    auto intention = str_option(value, "_velk_tool_intention");
    if (!intention) return std::unexpected(std::move(intention.error()));

    std::optional<bool> requires_approval;
    // True or False sets the flag; a missing attribute or None leaves it unset; any other value
    // fails the file.
    if (PyObject* approval = PyObject_GetAttrString(value, "_velk_tool_requires_approval")) {
      PyRef held = PyRef::steal(approval);
      if (PyBool_Check(approval))
        requires_approval = approval == Py_True;
      else if (approval != Py_None)
        return std::unexpected(
            fmt::format("_velk_tool_requires_approval: {}", bool_conversion_text(approval)));
    } else {
      PyErr_Clear();
    }

    // The tool's name comes from __name__ or _velk_tool_name, never from the namespace key, so one
    // function bound to two names yields two tools with the same name.
    tools.push_back(assembly::DiscoveredPythonTool{
        .name = name->value_or(schema.name),
        .description = description->value_or(schema.description),
        .source_path = file,
        .intention = std::move(*intention),
        .parameters = std::move(schema.parameters),
        .callable = make_python_tool_handle(value),
        .is_async = schema.is_async,
        .requires_approval = requires_approval,
    });
  }
  return tools;
}

FileOutcome scan_file(const std::filesystem::path& file) {
  std::string error;
  const std::optional<std::string> source = read_source(file, error);
  if (!source) return std::unexpected(FileFailure{.text = std::move(error)});

  const std::string stem_text = file.stem().string();
  // A stem that is not valid UTF-8 is replaced by the constant stem "anon_velk_tool" before it is
  // used in module names.
  const std::string stem = util::is_valid_utf8(stem_text) ? stem_text : "anon_velk_tool";
  // Passed as the compiled file name, so co_filename in tracebacks equals it and frame_in can
  // match frames of this file.
  const std::string display = file.string();
  const std::string identity = identity_of(file);

  ChosenModule chosen;
  try {
    chosen = choose_module(stem, identity, file);
  } catch (const PyErrorSet&) {
    return std::unexpected(FileFailure{.text = "import: " + pending_text()});
  }
  // Py_file_input compiles a whole module; -1 keeps the interpreter's own optimization level.
  PyObject* code =
      Py_CompileStringExFlags(source->c_str(), display.c_str(), Py_file_input, nullptr, -1);
  PyObject* ran = nullptr;
  if (code != nullptr) {
    PyObject* dict = PyModule_GetDict(chosen.module.get());  // borrowed
    // Globals and locals are one dict, so top-level definitions land in the module's namespace.
    ran = PyEval_EvalCode(code, dict, dict);
    Py_DECREF(code);
  }
  // Both a compile error and an error raised while running reach here with the exception pending.
  if (ran == nullptr) {
    // The failure is taken first: a failing delete below ends in PyErr_Clear, which would
    // otherwise wipe the original exception.
    FileFailure failure = run_failure(display);
    // A module that never ran through must not stay registered as if it had.
    if (chosen.created && PyDict_DelItemString(PyImport_GetModuleDict(), chosen.name.c_str()) != 0)
      PyErr_Clear();
    return std::unexpected(std::move(failure));
  }
  // The value of running module code is only released.
  Py_DECREF(ran);
  try {
    auto tools = tools_of_namespace(chosen.module.get(), file);
    if (!tools) return std::unexpected(FileFailure{.text = std::move(tools.error())});
    return std::move(*tools);
  } catch (const PyErrorSet&) {
    return std::unexpected(FileFailure{.text = "introspect: " + pending_text()});
  }
}

}  // namespace

PythonToolScan scan_python_tools(const std::filesystem::path& project_root) {
  PythonToolScan scan;
  const std::vector<std::filesystem::path> files = config::python_tool_files(project_root);
  // With no files or no interpreter the scan returns before the lock is taken.
  if (files.empty() || !Py_IsInitialized()) return scan;
  // Ensure nests when this thread already holds the lock.
  const PyGILState_STATE lock = PyGILState_Ensure();
  for (const std::filesystem::path& file : files) {
    try {
      FileOutcome outcome = scan_file(file);
      // Tools are appended file by file, so their order follows the file list.
      if (outcome) {
        for (auto& tool : *outcome) scan.tools.push_back(std::move(tool));
      } else {
        scan.failures.push_back(
            {.file = file, .text = std::move(outcome.error().text), .line = outcome.error().line});
      }
    } catch (...) {
      // Out of memory or a broken invariant inside one file: that file gives nothing.
      if (PyErr_Occurred()) PyErr_Clear();
      scan.failures.push_back({.file = file, .text = "import: internal error"});
    }
  }
  drain_deferred_releases();
  PyGILState_Release(lock);
  return scan;
}

std::string discovery_warning(const DiscoveryFailure& failure) {
  // A line of 0 leaves out the " (line n)" part.
  const std::string where = failure.line > 0 ? fmt::format(" (line {})", failure.line) : "";
  // The reason is what the file's own code raised: shown escaped, its line breaks kept.
  return fmt::format("warning: python tool file '{}'{} was not loaded: {}\n",
                     util::terminal_line(failure.file.string()), where,
                     util::terminal_text(failure.text));
}

void install_python_tool_discovery() {
  // The hook receives the project root; each failure becomes its own warning line, and stderr is
  // flushed only when there was any.
  assembly::install_python_tool_discovery([](const std::filesystem::path& root) {
    PythonToolScan scan = scan_python_tools(root);
    for (const DiscoveryFailure& failure : scan.failures) {
      const std::string line = discovery_warning(failure);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (!scan.failures.empty()) std::fflush(stderr);
    // Only the tools leave the hook; the failures end as the printed warnings.
    return std::move(scan.tools);
  });
}

}  // namespace velk::python
