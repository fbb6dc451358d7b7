/*
 * Binds the arguments of a Python call to a function's parameter slots and converts single
 * arguments, raising TypeErrors worded like CPython's own. bind_fast and bind_tuple follow one
 * path: check_positional_count refuses an excess of positional arguments, positionals fill the
 * first slots, each keyword goes through bind_keyword, and check_complete reports keywords given
 * for positional-only parameters, then missing required ones. The slots hold borrowed references
 * and must start null, since null marks a parameter not given.
 */
#include "python/args.hpp"

#include <fmt/format.h>

#include <vector>

#include "python/py_ref.hpp"

namespace velk::python {

std::string FunctionDesc::full_name() const {
  // A module function has no class, so only the function name is shown.
  if (cls == nullptr) return fmt::format("{}()", name);
  return fmt::format("{}.{}()", cls, name);
}

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string text;
  // Commas appear only for three or more names, and the last name joins with " and ": for a, b, c,
  // i=1 adds ", " and i=2 adds ", and ", giving 'a', 'b', and 'c'; two names give 'a' and 'b'.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) text += ",";
      text += i + 1 == names.size() ? " and " : " ";
    }
    text += fmt::format("'{}'", names[i]);
  }
  return text;
}

std::string_view utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  // The view points into the UTF-8 buffer the str object keeps, so it is valid only while `text`
  // lives; a str that cannot be encoded, such as one with lone surrogates, sets an error that is
  // raised here.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) raise_pending();
  return {data, static_cast<std::size_t>(size)};
}

void check_positional_count(const FunctionDesc& desc, std::size_t given) {
  std::size_t total = desc.positional.size();
  // Too few arguments are left to check_complete; only an excess is refused here.
  if (given <= total) return;
  const char* verb = given == 1 ? "was" : "were";
  // With no optional positional parameters the count is exact: 2 required of 2 and 3 given reads
  // "takes 2 positional arguments but 3 were given", while 1 required of 2 reads "takes from 1 to
  // 2".
  if (desc.required == total) {
    raise_error(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given",
                                             desc.full_name(), total, given, verb));
  }
  raise_error(PyExc_TypeError,
              fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                          desc.full_name(), desc.required, total, given, verb));
}

// Slots one keyword argument; positional-only names given by keyword are collected.
void bind_keyword(const FunctionDesc& desc, PyObject* key, PyObject* value,
                  std::span<PyObject*> out, std::vector<std::string_view>& positional_only_given) {
  // Names are compared as UTF-8 text, so a key that is not a str is refused before any comparison.
  if (!PyUnicode_Check(key)) raise_error(PyExc_TypeError, "keywords must be strings");
  std::string_view name = utf8_of(key);
  for (std::size_t i = 0; i < desc.positional.size(); ++i) {
    if (name != desc.positional[i]) continue;
    // The name is not slotted but collected, so check_complete can name every such keyword in one
    // error.
    if (i < desc.positional_only) {
      positional_only_given.push_back(desc.positional[i]);
      return;
    }
    // The slot was already filled by a positional argument, so the parameter was given twice.
    if (out[i] != nullptr) {
      raise_error(PyExc_TypeError,
                  fmt::format("{} got multiple values for argument '{}'", desc.full_name(), name));
    }
    out[i] = value;
    return;
  }
  for (std::size_t i = 0; i < desc.keyword_only.size(); ++i) {
    if (name != desc.keyword_only[i].name) continue;
    // Keyword-only parameters take the slots after all positional ones.
    out[desc.positional.size() + i] = value;
    return;
  }
  raise_error(PyExc_TypeError,
              fmt::format("{} got an unexpected keyword argument '{}'", desc.full_name(), name));
}

void check_complete(const FunctionDesc& desc, std::span<PyObject*> out,
                    const std::vector<std::string_view>& positional_only_given) {
  // This is reported before any missing parameter, so a call f(a=1) to f(a, /) names the keyword
  // use rather than a missing a.
  if (!positional_only_given.empty()) {
    raise_error(PyExc_TypeError,
                fmt::format("{} got some positional-only arguments passed as keyword arguments: {}",
                            desc.full_name(), quoted_list(positional_only_given)));
  }
  std::vector<std::string_view> missing;
  // Only the first `required` positional slots must be filled; later ones are optional.
  for (std::size_t i = 0; i < desc.required; ++i) {
    if (out[i] == nullptr) missing.push_back(desc.positional[i]);
  }
  const char* kind = "positional";
  // Keyword-only parameters are checked only when no positional one is missing, so one error names
  // one kind.
  if (missing.empty()) {
    for (std::size_t i = 0; i < desc.keyword_only.size(); ++i) {
      if (desc.keyword_only[i].required && out[desc.positional.size() + i] == nullptr) {
        missing.push_back(desc.keyword_only[i].name);
      }
    }
    kind = "keyword";
  }
  if (missing.empty()) return;
  raise_error(
      PyExc_TypeError,
      fmt::format("{} missing {} required {} {}: {}", desc.full_name(), missing.size(), kind,
                  missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
}

}  // namespace

void bind_fast(const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out) {
  auto given = static_cast<std::size_t>(nargs);
  check_positional_count(desc, given);
  // Positionals fill the leading slots in order; check_positional_count has already made sure they
  // fit.
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
  std::vector<std::string_view> positional_only_given;
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // In the fast-call layout the keyword values follow the nargs positional ones in args, in
      // the order of kwnames.
      bind_keyword(desc, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, positional_only_given);
    }
  }
  check_complete(desc, out, positional_only_given);
}

void bind_tuple(const FunctionDesc& desc, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> out) {
  auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  check_positional_count(desc, given);
  for (std::size_t i = 0; i < given; ++i)
    out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  std::vector<std::string_view> positional_only_given;
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next gives borrowed keys and values, so nothing here needs releasing.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      bind_keyword(desc, key, value, out, positional_only_given);
    }
  }
  check_complete(desc, out, positional_only_given);
}

void wrap_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the pending error; normalising makes its value an exception instance whose
  // text and cause can be read.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef original_type = PyRef::steal(type);
  PyRef original = PyRef::steal(value);
  PyRef original_traceback = PyRef::steal(traceback);
  if (original_traceback) PyException_SetTraceback(original.get(), original_traceback.get());
  PyRef text = PyRef::steal(PyObject_Str(original.get()));
  if (!text) return;  // the failure of str() is the pending exception now
  // With name "count" and an original text "'str' object cannot be interpreted as an integer", the
  // message becomes "argument 'count': 'str' object cannot be interpreted as an integer".
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyRef wrapped = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!wrapped) return;
  // The replacement takes over the replaced error's own cause (usually none), so a traceback
  // shows one TypeError naming the argument rather than two.
  PyException_SetCause(wrapped.get(), PyException_GetCause(original.get()));
  // The new instance replaces the fetched error; the original's references are released when the
  // PyRefs go out of scope.
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

std::string type_name_of(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  // The lookup error is cleared so that the caller's own TypeError is the one raised, with a
  // fallback text in place of the name.
  if (!name) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return {data, static_cast<std::size_t>(size)};
}

void raise_conversion_error(PyObject* object, std::string_view target) {
  raise_error(PyExc_TypeError,
              fmt::format("'{}' object cannot be converted to '{}'", type_name_of(object), target));
}

std::string to_text(PyObject* object) {
  // Subclasses of str pass the check; their text is copied, so the result outlives the object.
  if (!PyUnicode_Check(object)) raise_conversion_error(object, "str");
  return std::string(utf8_of(object));
}

std::optional<std::string> to_optional_text(PyObject* object) {
  // A null slot, meaning the argument was not given, and None both give no value.
  if (object == nullptr || object == Py_None) return std::nullopt;
  return to_text(object);
}

std::uint64_t to_u64(PyObject* object) {
  PyRef index = PyRef::steal_or_raise(PyNumber_Index(object));
  // PyNumber_Index accepts any object with __index__; a negative value makes
  // PyLong_AsUnsignedLongLong raise OverflowError.
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 converted to unsigned is also the largest valid value, so only a pending error marks a
  // failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)
    throw PyErrorSet{};
  return value;
}

double to_f64(PyObject* object) {
  // An exact float is read directly; other objects go through the interpreter's float conversion.
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  double value = PyFloat_AsDouble(object);
  // -1.0 is a valid result, so only a pending error marks a failure.
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw PyErrorSet{};
  return value;
}

void check_dict(PyObject* object) {
  if (!PyDict_Check(object)) raise_conversion_error(object, "dict");
}

}  // namespace velk::python
