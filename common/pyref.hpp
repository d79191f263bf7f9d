// Python objects in C++: the owning Ref, the borrowed Handle, Python's
// operators and builtins on them, and the "a Python error is set"
// convention. Shared at compile time by the extension modules (they link
// nothing of each other).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyx {

// Thrown after a failed C API call; the Python exception is already set.
// Entry points catch it at their boundary and return NULL.
struct Error {};

class Ref;
class Handle;

// What Python code does with any object, written once for both kinds of
// reference: o.attr("name"), o(args...), o[key], o.is(other). Arguments and
// keys may be objects or C++ literals (an integer, a float, a string), which
// become Python values for the call.
template <class Self>
class Operations {
 public:
  Ref attr(const char* name) const;           // o.name
  template <class... A>
  Ref operator()(const A&... args) const;     // o(*args)
  template <class K>
  Ref operator[](const K& key) const;         // o[key]
  bool is(Handle other) const;                // o is other
  bool is_none() const;                       // o is None

 private:
  PyObject* self() const { return static_cast<const Self*>(this)->get(); }
};

// A borrowed reference. Rule: a Handle is valid only while an owner of its
// object lives (a Ref, the caller's argument, a container): never keep one
// made from a temporary Ref beyond that expression.
class Handle : public Operations<Handle> {
 public:
  constexpr Handle() = default;
  constexpr Handle(PyObject* p) : p_(p) {}  // a borrowed pointer is a Handle

  PyObject* get() const { return p_; }
  // Into the C API, as the borrowed pointer it is (NULL for none).
  operator PyObject*() const { return p_; }

 private:
  PyObject* p_ = nullptr;
};
static_assert(std::is_trivially_copyable_v<Handle> && sizeof(Handle) == sizeof(PyObject*));

// Owns one strong reference. It converts to a Handle wherever one is taken,
// but to a raw pointer only by get() or release(), so that a C API call that
// steals a reference never silently gets a borrowed one.
class Ref : public Operations<Ref> {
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
  static Ref borrow(Handle h) {
    if (!h) throw Error{};
    Py_INCREF(h.get());
    Ref r;
    r.p_ = h.get();
    return r;
  }

  PyObject* get() const { return p_; }
  operator Handle() const { return p_; }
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

// ---------------------------------------------------------------------------
// Operands: an object, or a C++ literal that Python code would have written
// in its place (3, 1e-12, "high"). A literal becomes a new Python value that
// lives until the end of the full expression using it.

template <class T>
concept Object = std::same_as<std::remove_cvref_t<T>, Ref> ||
                 std::same_as<std::remove_cvref_t<T>, Handle>;

template <class T>
concept Literal = (std::integral<T> && !std::same_as<T, bool>) || std::floating_point<T> ||
                  std::convertible_to<const T&, const char*>;

template <class T>
concept Operand = std::convertible_to<const T&, Handle> || Literal<T>;

inline Handle operand(Handle h) { return h; }
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
Ref operand(T v) {
  if constexpr (std::is_unsigned_v<T>) {
    return Ref::steal(PyLong_FromUnsignedLongLong(v));
  } else {
    return integer(v);
  }
}
inline Ref operand(double v) { return real(v); }
inline Ref operand(const char* s) { return str(s); }

// ---------------------------------------------------------------------------
// Calls

namespace detail {
template <std::size_t N>
Ref vectorcall(Handle f, std::array<PyObject*, N>&& argv) {
  // argv[0] is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
  return Ref::steal(
      PyObject_Vectorcall(f, argv.data() + 1, (N - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
}  // namespace detail

// f(*args)
template <Operand... A>
Ref call(Handle f, const A&... args) {
  // A literal's Python value lives until the call has returned.
  return detail::vectorcall(
      f, std::array<PyObject*, sizeof...(A) + 1>{nullptr, operand(args).get()...});
}

inline Ref getattr(Handle o, const char* name) {
  return Ref::steal(PyObject_GetAttrString(o, name));
}

// obj.name(*args)
template <Operand... A>
Ref call_method(Handle obj, const char* name, const A&... args) {
  return call(getattr(obj, name), args...);
}

// f(*args, **kwargs) with a prepared tuple and dict.
inline Ref call_kw(Handle f, Handle args, Handle kwargs) {
  return Ref::steal(PyObject_Call(f, args, kwargs));
}

template <class Self>
Ref Operations<Self>::attr(const char* name) const {
  return getattr(self(), name);
}
template <class Self>
template <class... A>
Ref Operations<Self>::operator()(const A&... args) const {
  return call(self(), args...);
}
template <class Self>
template <class K>
Ref Operations<Self>::operator[](const K& key) const {
  return Ref::steal(PyObject_GetItem(self(), operand(key).get()));
}
template <class Self>
bool Operations<Self>::is(Handle other) const {
  return self() == other.get();
}
template <class Self>
bool Operations<Self>::is_none() const {
  return self() == Py_None;
}

// hasattr(o, name): only AttributeError means "no"; other errors propagate.
inline bool hasattr(Handle o, const char* name) {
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

// ---------------------------------------------------------------------------
// Python's operators: an operator with an object on either side does what
// the Python operator does (PyNumber_*, rich comparison without the identity
// shortcut, so a NaN compares as in Python code; != is Python's own, not a
// negated ==). The literal stays on the side where the Python has it:
// 3 * unit_amt, 1 <= r. Identity is o.is(other), never ==.

template <class A, class B>
concept Operands = Operand<A> && Operand<B> && (Object<A> || Object<B>);

template <class A, class B>
  requires Operands<A, B>
Ref operator+(const A& a, const B& b) {
  return Ref::steal(PyNumber_Add(operand(a).get(), operand(b).get()));
}
template <class A, class B>
  requires Operands<A, B>
Ref operator-(const A& a, const B& b) {
  return Ref::steal(PyNumber_Subtract(operand(a).get(), operand(b).get()));
}
template <class A, class B>
  requires Operands<A, B>
Ref operator*(const A& a, const B& b) {
  return Ref::steal(PyNumber_Multiply(operand(a).get(), operand(b).get()));
}
template <class A, class B>
  requires Operands<A, B>
Ref operator/(const A& a, const B& b) {
  return Ref::steal(PyNumber_TrueDivide(operand(a).get(), operand(b).get()));
}
// a // b
template <Operand A, Operand B>
Ref floordiv(const A& a, const B& b) {
  return Ref::steal(PyNumber_FloorDivide(operand(a).get(), operand(b).get()));
}

// bool(a <op> b) for one of Py_LT ... Py_GE.
inline bool compare(Handle a, Handle b, int op) {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
  return check(PyObject_IsTrue(r.get())) == 1;
}

template <class A, class B>
  requires Operands<A, B>
bool operator<(const A& a, const B& b) {
  return compare(operand(a), operand(b), Py_LT);
}
template <class A, class B>
  requires Operands<A, B>
bool operator<=(const A& a, const B& b) {
  return compare(operand(a), operand(b), Py_LE);
}
template <class A, class B>
  requires Operands<A, B>
bool operator>(const A& a, const B& b) {
  return compare(operand(a), operand(b), Py_GT);
}
template <class A, class B>
  requires Operands<A, B>
bool operator>=(const A& a, const B& b) {
  return compare(operand(a), operand(b), Py_GE);
}
template <class A, class B>
  requires Operands<A, B>
bool operator==(const A& a, const B& b) {
  return compare(operand(a), operand(b), Py_EQ);
}
template <class A, class B>
  requires Operands<A, B>
bool operator!=(const A& a, const B& b) {
  return compare(operand(a), operand(b), Py_NE);
}

// ---------------------------------------------------------------------------
// Builtins

inline bool truthy(Handle o) { return check(PyObject_IsTrue(o)) == 1; }
inline Py_ssize_t len(Handle o) {
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) throw Error{};
  return n;
}
// item in container
inline bool contains(Handle container, Handle item) {
  return check(PySequence_Contains(container, item)) == 1;
}
// isinstance(o, (list, tuple))
inline bool is_list_or_tuple(Handle o) { return PyList_Check(o) || PyTuple_Check(o); }
// str(o), int(o), float(o)
inline Ref to_str(Handle o) { return Ref::steal(PyObject_Str(o)); }
inline Ref to_int(Handle o) { return Ref::steal(PyNumber_Long(o)); }
inline Ref to_float(Handle o) { return Ref::steal(PyNumber_Float(o)); }
// The C double of a float (a float subclass too).
inline double as_double(Handle f) {
  double d = PyFloat_AsDouble(f);
  if (d == -1.0 && PyErr_Occurred()) throw Error{};
  return d;
}
// An int (or an object with __index__) as a long long, with the
// interpreter's OverflowError or TypeError.
inline long long whole(Handle o) {
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) throw Error{};
  return v;
}
// seq[lo:hi]
inline Ref slice(Handle seq, Py_ssize_t lo, Py_ssize_t hi) {
  return Ref::steal(PySequence_GetSlice(seq, lo, hi));
}
// list.append(v) on a list
inline void append(Handle list, Handle v) { check(PyList_Append(list, v)); }

// ---------------------------------------------------------------------------
// Containers

namespace detail {
// A new sequence of the items (a NULL one means its call failed).
inline Ref sequence(PyObject* (*make)(Py_ssize_t), int (*set)(PyObject*, Py_ssize_t, PyObject*),
                    std::initializer_list<Handle> items) {
  Ref s = Ref::steal(make(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (Handle it : items) {
    if (!it) throw Error{};
    check(set(s.get(), i++, Py_NewRef(it.get())));  // steals the new reference
  }
  return s;
}
}  // namespace detail

inline Ref tuple(std::initializer_list<Handle> items) {
  return detail::sequence(PyTuple_New, PyTuple_SetItem, items);
}
inline Ref list(std::initializer_list<Handle> items) {
  return detail::sequence(PyList_New, PyList_SetItem, items);
}
// {"name": value, ...} with str keys, as keyword arguments are passed.
inline Ref dict(std::initializer_list<std::pair<const char*, Handle>> items) {
  Ref d = Ref::steal(PyDict_New());
  for (const auto& [key, value] : items) check(PyDict_SetItemString(d.get(), key, value));
  return d;
}

// for item in iterable: as a C++ range,
//   for (const pyx::Ref& item : pyx::iterate(iterable)) { ... }
// Each item is owned until the next one has been fetched (as Python keeps the
// loop variable bound); an error raised by the iterator throws pyx::Error
// instead of passing for the end. break, continue and return work as in Python.
class Iterate {
 public:
  explicit Iterate(Handle iterable) : it_(Ref::steal(PyObject_GetIter(iterable))) {}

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

inline Iterate iterate(Handle iterable) { return Iterate(iterable); }

// The iteration behind `a, b, c = value`: a value that cannot be iterated
// gets the unpacking message rather than iter()'s.
inline Iterate unpacking(Handle value) {
  try {
    return iterate(value);
  } catch (const Error&) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value.get())->tp_name);
    }
    throw;
  }
}

// a, b, c = value: Python's unpacking of an iterable into exactly n names,
// with its messages (it reads at most one item more than n).
inline std::vector<Ref> unpack(Handle value, Py_ssize_t n) {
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

// namespace[name] for a module or builtins dict, raising NameError as Python
// does for an unbound name.
inline Ref lookup_name(Handle dict, const char* name) {
  PyObject* v = PyDict_GetItemString(dict, name);  // borrowed
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw Error{};
  }
  return Ref::borrow(v);
}
inline Ref lookup_name(Handle dict, Handle name) {
  PyObject* v = PyDict_GetItemWithError(dict, name);  // borrowed
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    throw Error{};
  }
  return Ref::borrow(v);
}

// A builtin by name (open, print, min, ...), as the calling code sees it.
inline Ref builtin(const char* name) { return lookup_name(PyEval_GetBuiltins(), name); }

// Python's round(x, 2).
inline Ref round2(Handle x) { return call(builtin("round"), x, 2); }

// Python's builtin print(text): goes through sys.stdout, so redirection works.
inline void print(Handle text) { call(builtin("print"), text); }
inline void print(const char* text) { print(str(text)); }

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
