// Owning PyObject* handle and the "a Python error is set" convention, shared
// at compile time by both extension modules (they link nothing of each other).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace pyx {

// Thrown after a failed C API call; the Python exception is already set.
// Entry points catch it at their boundary and return NULL.
struct Error {};

// Owns one strong reference. Borrowed references stay raw and short-lived.
class Ref {
 public:
  Ref() = default;
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference; NULL means the call failed.
  static Ref steal(PyObject* p) {
    if (!p) throw Error{};
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes a new reference to a borrowed one (which must not be NULL).
  static Ref borrow(PyObject* p) {
    if (!p) throw Error{};
    Py_INCREF(p);
    Ref r;
    r.p_ = p;
    return r;
  }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

// Throws when a C API call signalled failure with -1 / NULL.
inline int check(int rc) {
  if (rc < 0) throw Error{};
  return rc;
}

inline Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
inline Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref real(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

inline Ref getattr(PyObject* o, const char* name) {
  return Ref::steal(PyObject_GetAttrString(o, name));
}
// hasattr(o, name): only AttributeError means "no"; other errors propagate.
inline bool hasattr(PyObject* o, const char* name) {
  PyObject* v = PyObject_GetAttrString(o, name);
  if (v) {
    Py_DECREF(v);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  throw Error{};
}

namespace detail {
// A new sequence of the items (borrowed; a NULL one means its call failed).
inline Ref sequence(PyObject* (*make)(Py_ssize_t), int (*set)(PyObject*, Py_ssize_t, PyObject*),
                    std::initializer_list<PyObject*> items) {
  Ref s = Ref::steal(make(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* it : items) {
    if (!it) throw Error{};
    check(set(s.get(), i++, Py_NewRef(it)));  // steals the new reference
  }
  return s;
}
}  // namespace detail

inline Ref tuple(std::initializer_list<PyObject*> items) {
  return detail::sequence(PyTuple_New, PyTuple_SetItem, items);
}
inline Ref list(std::initializer_list<PyObject*> items) {
  return detail::sequence(PyList_New, PyList_SetItem, items);
}

// for item in iterable: as a C++ range,
//   for (const pyx::Ref& item : pyx::iterate(iterable)) { ... }
// Each item is owned until the next one has been fetched (as Python keeps the
// loop variable bound); an error raised by the iterator throws pyx::Error
// instead of passing for the end. break, continue and return work as in Python.
class Iterate {
 public:
  explicit Iterate(PyObject* iterable) : it_(Ref::steal(PyObject_GetIter(iterable))) {}

  struct End {};
  class Cursor {
   public:
    explicit Cursor(PyObject* it) : it_(it) { ++*this; }
    const Ref& operator*() const { return item_; }
    Cursor& operator++() {
      PyObject* next = PyIter_Next(it_);
      if (!next && PyErr_Occurred()) throw Error{};
      item_ = next ? Ref::steal(next) : Ref();
      return *this;
    }
    bool operator!=(End) const { return static_cast<bool>(item_); }

   private:
    PyObject* it_;  // borrowed from the Iterate
    Ref item_;
  };

  Cursor begin() const { return Cursor(it_.get()); }
  End end() const { return {}; }

 private:
  Ref it_;
};

inline Iterate iterate(PyObject* iterable) { return Iterate(iterable); }

// The iteration behind `a, b, c = value`: a value that cannot be iterated
// gets the unpacking message rather than iter()'s.
inline Iterate unpacking(PyObject* value) {
  try {
    return iterate(value);
  } catch (const Error&) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value)->tp_name);
    }
    throw;
  }
}

// a, b, c = value: Python's unpacking of an iterable into exactly n names,
// with its messages (it reads at most one item more than n).
inline std::vector<Ref> unpack(PyObject* value, Py_ssize_t n) {
  std::vector<Ref> out;
  for (const Ref& v : unpacking(value)) {
    if (static_cast<Py_ssize_t>(out.size()) == n) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
      throw Error{};
    }
    out.push_back(v);
  }
  if (static_cast<Py_ssize_t>(out.size()) < n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                 static_cast<Py_ssize_t>(out.size()));
    throw Error{};
  }
  return out;
}

// f(*args): arguments are borrowed, the result is owned.
template <class... A>
Ref call(PyObject* f, A... args) {
  PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
  return Ref::steal(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*args)
template <class... A>
Ref call_method(PyObject* obj, const char* name, A... args) {
  Ref f = getattr(obj, name);
  return call(f.get(), args...);
}

inline bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) == 1; }

// bool(a < b) and so on, exactly as Python's operators: unlike
// PyObject_RichCompareBool there is no identity shortcut, so a NaN (or any
// value not equal to itself) compares as it does in Python code.
inline bool compare(PyObject* a, PyObject* b, int op) {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
  return check(PyObject_IsTrue(r.get())) == 1;
}

// namespace[name] for a module or builtins dict, raising NameError as Python
// does for an unbound name.
inline Ref lookup_name(PyObject* dict, const char* name) {
  PyObject* v = PyDict_GetItemString(dict, name);  // borrowed
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw Error{};
  }
  return Ref::borrow(v);
}
inline Ref lookup_name(PyObject* dict, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(dict, name);  // borrowed
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw Error{};
  }
  return Ref::borrow(v);
}

// A builtin by name (open, print, min, ...), as the calling code sees it.
inline Ref builtin(const char* name) { return lookup_name(PyEval_GetBuiltins(), name); }

// Python's round(x, 2).
inline Ref round2(PyObject* x) {
  Ref two = integer(2);
  return call(builtin("round").get(), x, two.get());
}

// Python's builtin print(text): goes through sys.stdout, so redirection works.
inline void print(PyObject* text) { call(builtin("print").get(), text); }
inline void print(const char* text) { print(str(text).get()); }

// Runs cleanup() with the pending exception set aside, then puts it back.
// An error of cleanup itself is dropped, reported as unraisable (where it
// cannot propagate, as in a destructor), or raised instead of the pending
// one with that one as its __context__, as in Python's finally.
enum class CleanupError { drop, unraisable, replace };
template <class F>
void keeping_pending_error(CleanupError then, F&& cleanup) {
  PyObject* pending = PyErr_GetRaisedException();
  try {
    cleanup();
  } catch (const Error&) {
    switch (then) {
      case CleanupError::drop:
        PyErr_Clear();
        break;
      case CleanupError::unraisable:
        PyErr_WriteUnraisable(nullptr);
        break;
      case CleanupError::replace: {
        PyObject* later = PyErr_GetRaisedException();
        PyException_SetContext(later, pending);  // steals pending
        PyErr_SetRaisedException(later);
        throw;
      }
    }
  }
  PyErr_SetRaisedException(pending);
}

// try: return body() finally: cleanup()
template <class B, class C>
Ref finally(B&& body, C&& cleanup) {
  Ref result;
  try {
    result = body();
  } catch (const Error&) {
    keeping_pending_error(CleanupError::replace, cleanup);
    throw;
  }
  cleanup();
  return result;
}

// except Exception: when the pending exception is an ordinary one it is
// cleared and the answer is true; KeyboardInterrupt, SystemExit and the like
// stay set.
inline bool clear_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

}  // namespace pyx
