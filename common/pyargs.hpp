// Named, typed arguments for a module function: a struct per function whose
// members are its parameters, read from the call by name (never by place),
// each with the range check of its kind written once here. Parameters may
// have a default (left out, the member keeps its initial value) and may be
// keyword-only; binding follows a Python def's rules and messages, as
// pymodule.hpp's binder does for the host modules (whose functions take
// required parameters only and stay on that binder).
//
// A function's arguments:
//   struct RunArgs {
//     static constexpr pyx::Text name = "run";
//     static constexpr pyx::Param params[] = {{"settings"}, {"sessions"},
//                                             {"seed", pyx::Param::keyword, "1"}};
//     PyObject* settings;  long long sessions;  long long seed = 1;
//     explicit RunArgs(const pyx::Bound& a)
//         : settings(a["settings"]), sessions(pyx::whole_in(a["sessions"], ...)) {
//       a.read("seed", seed, pyx::whole);
//     }
//   };
//   pyx::entry<RunArgs, impl, "doc">()  // impl(PyObject* module, RunArgs&)
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

#include "pymodule.hpp"

namespace pyx {

// ---------------------------------------------------------------------------
// Conversions and range checks: each raises its one message.

// A Python float (or an object with __float__ or __index__) as a double.
inline double real_number(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw Error{};
  return v;
}

// A whole number from low to high: ValueError "<name> must be from <low> to
// <high>, not <v>" (`high_shown`: how the message writes high, as 2**62).
inline long long whole_in(PyObject* o, const char* name, long long low, long long high,
                          const char* high_shown = nullptr) {
  const long long v = whole(o);
  if (v < low || v > high) {
    if (high_shown)
      PyErr_Format(PyExc_ValueError, "%s must be from %lld to %s, not %lld", name, low,
                   high_shown, v);
    else
      PyErr_Format(PyExc_ValueError, "%s must be from %lld to %lld, not %lld", name, low, high,
                   v);
    throw Error{};
  }
  return v;
}

// A whole number of at least low: ValueError "<name> must be at least
// <low>", with ", not <v>" when `show` is set.
inline long long whole_at_least(PyObject* o, const char* name, long long low, bool show = true) {
  const long long v = whole(o);
  if (v < low) {
    if (show)
      PyErr_Format(PyExc_ValueError, "%s must be at least %lld, not %lld", name, low, v);
    else
      PyErr_Format(PyExc_ValueError, "%s must be at least %lld", name, low);
    throw Error{};
  }
  return v;
}

// A truth value, as `if o:` reads it.
inline bool flag(PyObject* o) { return truthy(o); }

// ---------------------------------------------------------------------------
// Parameters and binding

// The arguments of a call bound to the parameters, read by name; a name that
// is not a parameter is the caller's bug (logic_error).
class Bound {
 public:
  Bound(const Param* params, std::size_t n, PyObject* const* values)
      : params_(params), n_(n), values_(values) {}

  // The argument (borrowed), nullptr when a parameter with a default was left out.
  // Searched from the one after the last found: members mostly read them in order.
  PyObject* operator[](const char* name) const {
    for (std::size_t k = 0; k < n_; ++k) {
      const std::size_t i = (next_ + k) % n_;
      if (std::strcmp(params_[i].name, name) == 0) {
        next_ = i + 1;
        return values_[i];
      }
    }
    throw std::logic_error(std::string("no parameter named ") + name);
  }

  // out = convert(argument) when given; else out keeps its default.
  template <class T, class Convert>
  void read(const char* name, T& out, Convert convert) const {
    if (PyObject* o = (*this)[name]) out = convert(o);
  }

 private:
  const Param* params_;
  std::size_t n_;
  PyObject* const* values_;
  mutable std::size_t next_ = 0;
};

// Binds a vectorcall's arguments to `params` as a Python def would, with its
// messages; false with a TypeError set when they do not fit. Left-out
// parameters with a default are nullptr in `out`.
inline bool bind_params(const char* fname, const Param* params, std::size_t n,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** out) {
  const auto name = [params](std::size_t j) { return params[j].name; };
  if (!place_arguments(fname, n, name, args, nargs, kwnames, out)) return false;
  std::size_t positional = 0, positional_required = 0;
  while (positional < n && params[positional].pass == Param::any) {
    positional_required += params[positional].shown_default == nullptr;
    ++positional;
  }
  if (static_cast<std::size_t>(nargs) > positional) {
    if (positional_required < positional)
      PyErr_Format(PyExc_TypeError,
                   "%s() takes from %zu to %zu positional arguments but %zd were given", fname,
                   positional_required, positional, nargs);
    else
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                   fname, positional, nargs);
    return false;
  }
  // Missing ones, positional first, as a def names them.
  for (const bool keyword_only : {false, true}) {
    const auto left = [&](std::size_t j) {
      return !out[j] && !params[j].shown_default &&
             (params[j].pass == Param::keyword) == keyword_only;
    };
    std::size_t missing = 0;
    for (std::size_t j = 0; j < n; ++j) missing += left(j);
    if (missing == 0) continue;
    const std::string list = missing_list(n, name, left, missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", fname, missing,
                 keyword_only ? "keyword-only" : "positional", missing == 1 ? "" : "s",
                 list.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Text signatures and method-table entries

// The signature of a function taking Args, for Docstring (pymodule.hpp).
template <class Args>
struct ArgsSignature {
  static constexpr std::size_t render(char* out, const char* doc) {
    return render_signature(out, Args::name.s, Args::params, std::size(Args::params),
                            Takes::keywords, doc);
  }
};

template <class Args, auto Impl>
PyObject* call_with_args(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  constexpr std::size_t n = std::size(Args::params);
  PyObject* bound[n];
  if (!bind_params(Args::name.s, Args::params, n, args, nargs, kwnames, bound)) return nullptr;
  return boundary([&] {
    Args read(Bound(Args::params, n, bound));
    return Impl(module, read);
  });
}

// The method-table entry of a function taking Args (its constructor reads
// and checks them) and running Impl(module, args&), with `Doc` as its __doc__.
template <class Args, auto Impl, Text Doc = "">
PyMethodDef entry() {
  return {Args::name.s, as_cfunction(&call_with_args<Args, Impl>), METH_FASTCALL | METH_KEYWORDS,
          Docstring<ArgsSignature<Args>, Doc>::text.data()};
}

}  // namespace pyx
