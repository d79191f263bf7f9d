// Where both extension modules meet the interpreter: the module namespace,
// argument binding with a Python def's rules and messages, text signatures
// that inspect and help() read, method-table entries, and the boundary that
// turns C++ exceptions into a set Python error. Compile-time only, like
// pyref.hpp: the modules link nothing of each other.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

#include "pyref.hpp"

namespace pyx {

// ---------------------------------------------------------------------------
// The module namespace

// The object bound to `name` in the module's namespace right now (late
// binding, so a test double put there takes effect). NameError when unbound.
inline Ref ns(Handle module, const char* name) {
  return lookup_name(PyModule_GetDict(module), name);
}
inline Ref ns(Handle module, Handle name) { return lookup_name(PyModule_GetDict(module), name); }

// module.name = value
inline void bind(Handle module, const char* name, Handle value) {
  check(PyModule_AddObjectRef(module, name, value));
}

// ---------------------------------------------------------------------------
// The exception boundary

// Inside a catch block: leaves the caught C++ exception as a Python error.
// pyx::Error already has one; anything else gets the exception a Python
// caller would expect for its kind (never SystemError, which says the
// interpreter itself went wrong).
inline void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const Error&) {
    return;
  } catch (...) {
    if (PyErr_Occurred()) return;  // a Python error raised on the way says more
  }
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {  // a container asked for more than it can hold
    PyErr_NoMemory();
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
  }
}

// Runs body() for a function the interpreter calls: NULL with the error set
// on failure.
template <class F>
PyObject* boundary(F&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The same for a module's exec slot: 0, or -1 with the error set.
template <class F>
int exec_boundary(F&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// The slots of a module whose Python values all live in its module state or
// namespace (none in a C++ static): Body(module) runs as its exec slot, and
// every interpreter, one with its own GIL too, gets a module of its own.
template <void (*Body)(PyObject*)>
struct IsolatedModule {
  static int exec(PyObject* m) noexcept {
    return exec_boundary([m] { Body(m); });
  }
  static inline PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(exec)},
      {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
      {0, nullptr}};
};

// ---------------------------------------------------------------------------
// Signatures and argument binding

// A string literal as a template argument.
template <std::size_t N>
struct Text {
  char s[N] = {};
  constexpr Text(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) s[i] = text[i];
  }
};

// How a function takes its arguments: as a Python def (by position or by
// name), or as one positional-only argument.
enum class Takes { keywords, one };

// One parameter: its name, how a call may pass it, and for one that may be
// left out the text its signature shows as the default (nullptr: required).
struct Param {
  enum Pass { any, keyword };  // by position or by name; by name only
  const char* name;
  Pass pass = any;
  const char* shown_default = nullptr;
};

// A function's docstring: its signature line, "name($module, /, a, b=1, *,
// c)\n--\n\n" (or "name($module, a, /)\n--\n\n" for one positional-only
// argument), which the interpreter moves into __text_signature__, then `doc`
// (its __doc__, None when empty). Written to out when not null; the length.
constexpr std::size_t render_signature(char* out, const char* name, const Param* params,
                                       std::size_t arity, Takes takes, const char* doc) {
  std::size_t n = 0;
  auto put = [&](const char* s) {
    for (; *s; ++s, ++n)
      if (out) out[n] = *s;
  };
  put(name);
  put(takes == Takes::keywords ? "($module, /" : "($module");
  bool starred = false;
  for (std::size_t i = 0; i < arity; ++i) {
    const Param& p = params[i];
    put(", ");
    if (p.pass == Param::keyword && !starred) {
      put("*, ");
      starred = true;
    }
    put(p.name);
    if (p.shown_default) {
      put("=");
      put(p.shown_default);
    }
  }
  put(takes == Takes::keywords ? ")\n--\n\n" : ", /)\n--\n\n");
  put(doc);
  return n;
}

// A function's name and its required parameters' names.
template <Takes K, Text Name, Text... Params>
struct Signature {
  static_assert(sizeof...(Params) > 0);
  static constexpr Takes takes = K;
  static constexpr std::size_t arity = sizeof...(Params);
  static constexpr const char* name = Name.s;
  static constexpr const char* params[arity] = {Params.s...};
  static constexpr Param shown[arity] = {Param{Params.s}...};

  static constexpr std::size_t render(char* out, const char* doc) {
    return render_signature(out, name, shown, arity, K, doc);
  }
};

// The docstring of Sig with `Doc` after the signature, as static storage.
template <class Sig, Text Doc>
struct Docstring {
  static constexpr std::size_t size = Sig::render(nullptr, Doc.s);
  static constexpr std::array<char, size + 1> text = [] {
    std::array<char, size + 1> out{};
    Sig::render(out.data(), Doc.s);
    return out;
  }();
};

// The positional arguments into `out` (nullptr past them), then each keyword
// into the place of the parameter `name(j)` it names, with a def's messages
// for an unknown keyword or a second value; false with a TypeError set. A def
// checks these before the count of positional arguments. (The interpreter
// itself rejects keywords that are not strings before a vectorcall.)
template <class Name>
inline bool place_arguments(const char* fname, std::size_t n, Name name, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const std::size_t given = static_cast<std::size_t>(nargs);
  for (std::size_t i = 0; i < n; ++i) out[i] = i < given ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t j = 0;
    while (j < n && PyUnicode_CompareWithASCIIString(key, name(j)) != 0) ++j;
    if (j == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
      return false;
    }
    if (out[j]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, name(j));
      return false;
    }
    out[j] = args[nargs + k];
  }
  return true;
}

// The `missing` parameters j with `left(j)` as a def lists them: 'a',
// 'a' and 'b', 'a', 'b', and 'c'.
template <class Name, class Left>
inline std::string missing_list(std::size_t n, Name name, Left left, std::size_t missing) {
  std::string list;
  std::size_t seen = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (!left(j)) continue;
    ++seen;
    if (seen > 1) list += missing == 2 ? " and " : (seen == missing ? ", and " : ", ");
    list += "'";
    list += name(j);
    list += "'";
  }
  return list;
}

// Binds the arguments of a vectorcall to the n required parameters `names`
// with the checks and messages of a Python `def f(a, b, ...)`. False with a
// TypeError set when they do not fit.
inline bool bind_arguments(const char* fname, const char* const* names, std::size_t n,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** out) {
  const auto name = [names](std::size_t j) { return names[j]; };
  if (!place_arguments(fname, n, name, args, nargs, kwnames, out)) return false;
  if (static_cast<std::size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", fname,
                 n, nargs);
    return false;
  }
  std::size_t missing = 0;
  for (std::size_t j = 0; j < n; ++j) missing += out[j] == nullptr;
  if (missing == 0) return true;
  const std::string list =
      missing_list(n, name, [out](std::size_t j) { return out[j] == nullptr; }, missing);
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fname,
               missing, missing == 1 ? "" : "s", list.c_str());
  return false;
}

// The C function of each kind. Impl(module, args) gets the module and the
// bound arguments (borrowed) and returns a new reference.
template <class Sig, auto Impl>
PyObject* call_with_keywords(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  PyObject* bound[Sig::arity];
  if (!bind_arguments(Sig::name, Sig::params, Sig::arity, args, nargs, kwnames, bound))
    return nullptr;
  return boundary([&] { return Impl(module, bound); });
}

template <auto Impl>
PyObject* call_with_one(PyObject* module, PyObject* arg) {
  return boundary([&] { return Impl(module, arg); });
}

// A function-pointer of another C signature stored as PyCFunction, as the
// method table wants it (through void(*)() so that compilers know it is meant).
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The method-table entry of Sig running Impl, with `Doc` as its __doc__
// (none when empty).
template <class Sig, auto Impl, Text Doc = "">
PyMethodDef function() {
  const char* doc = Docstring<Sig, Doc>::text.data();
  if constexpr (Sig::takes == Takes::keywords) {
    return {Sig::name, as_cfunction(&call_with_keywords<Sig, Impl>), METH_FASTCALL | METH_KEYWORDS,
            doc};
  } else {
    static_assert(Sig::arity == 1);
    return {Sig::name, &call_with_one<Impl>, METH_O, doc};
  }
}

}  // namespace pyx
