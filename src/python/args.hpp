// Binding the arguments of a call to parameters, and converting them, with the TypeError texts
// that CPython's own functions use. All of it needs the interpreter lock; failures set a Python
// exception and throw PyErrorSet.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python/errors.hpp"

namespace velk::python {

struct KeywordParam {
  const char* name;
  bool required;
};

// What a function takes. Parameters are slotted positional ones first (in order), then the
// keyword-only ones.
struct FunctionDesc {
  const char* cls;   // the class name; nullptr for a module function
  const char* name;  // the function name, e.g. "read_stream" or "__new__"
  std::span<const char* const> positional;
  std::size_t positional_only = 0;  // how many leading positional parameters are positional-only
  std::size_t required = 0;         // how many leading positional parameters are required
  std::span<const KeywordParam> keyword_only = {};

  std::size_t size() const { return positional.size() + keyword_only.size(); }
  // "EventStore.read_stream()" or "cli_main()".
  std::string full_name() const;
};

// One borrowed reference per parameter, null when the argument was not given.
template <std::size_t N>
using Args = std::array<PyObject*, N>;

// Binds a fast call (positional arguments followed by keyword values, `kwnames` a tuple or null).
void bind_fast(const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out);
// Binds a call given as a tuple and an optional dict (constructors).
void bind_tuple(const FunctionDesc& desc, PyObject* args, PyObject* kwargs,
                std::span<PyObject*> out);

template <std::size_t N>
Args<N> bind(const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<N> out{};
  bind_fast(desc, args, nargs, kwnames, out);
  return out;
}
template <std::size_t N>
Args<N> bind(const FunctionDesc& desc, PyObject* args, PyObject* kwargs) {
  Args<N> out{};
  bind_tuple(desc, args, kwargs, out);
  return out;
}

// Replaces a pending TypeError by TypeError "argument '{name}': {text}", caused by the original;
// any other pending exception stays as it is.
void wrap_argument_error(const char* name);

// Runs one conversion of the argument `name`, wrapping the TypeError it raises.
template <class Convert>
auto convert_arg(const char* name, Convert&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PyErrorSet&) {
    wrap_argument_error(name);
    throw;
  }
}

// The type's __qualname__, or "<failed to extract type name>".
std::string type_name_of(PyObject* object);

// TypeError "'{type of object}' object cannot be converted to '{target}'".
[[noreturn]] void raise_conversion_error(PyObject* object, std::string_view target);

// A str (or subclass) as UTF-8 text; anything else is refused.
std::string to_text(PyObject* object);
// Absent or None: no value; anything else as to_text.
std::optional<std::string> to_optional_text(PyObject* object);
// The interpreter's index conversion, then unsigned: a negative or too large value raises its
// OverflowError, a non-integer its TypeError.
std::uint64_t to_u64(PyObject* object);
// The interpreter's float conversion (exact floats taken as they are).
double to_f64(PyObject* object);
// A dict or a subclass of it; anything else is refused.
void check_dict(PyObject* object);

}  // namespace velk::python
