// Python operators and builtins as owned results, so run arithmetic reads as
// the Python it stands for (an int stays an int, a float a float).
#pragma once

#include "pyref.hpp"

// Python's operators on owned values, so that `3 * unit_amt` or
// `balance - total_bet < loss_floor` is written as in Python and does what
// Python's operator does (PyNumber_*, rich comparison without the identity
// shortcut; != is Python's own !=, not a negated ==). They live in pyx so that
// argument-dependent lookup finds them wherever a Ref is at hand.
namespace pyx {

inline Ref operator+(const Ref& a, const Ref& b) { return Ref::steal(PyNumber_Add(a.get(), b.get())); }
inline Ref operator-(const Ref& a, const Ref& b) {
  return Ref::steal(PyNumber_Subtract(a.get(), b.get()));
}
inline Ref operator*(const Ref& a, const Ref& b) {
  return Ref::steal(PyNumber_Multiply(a.get(), b.get()));
}
// 3 * unit_amt: the int is the left operand, as in the Python.
inline Ref operator*(long long a, const Ref& b) { return integer(a) * b; }

inline bool operator<(const Ref& a, const Ref& b) { return compare(a.get(), b.get(), Py_LT); }
inline bool operator<=(const Ref& a, const Ref& b) { return compare(a.get(), b.get(), Py_LE); }
inline bool operator>(const Ref& a, const Ref& b) { return compare(a.get(), b.get(), Py_GT); }
inline bool operator>=(const Ref& a, const Ref& b) { return compare(a.get(), b.get(), Py_GE); }
inline bool operator==(const Ref& a, const Ref& b) { return compare(a.get(), b.get(), Py_EQ); }
inline bool operator!=(const Ref& a, const Ref& b) { return compare(a.get(), b.get(), Py_NE); }
// stake > 0, r == 0, 1 <= r: the int on the side where the Python has it.
inline bool operator>(const Ref& a, long long b) { return a > integer(b); }
inline bool operator==(const Ref& a, long long b) { return a == integer(b); }
inline bool operator!=(const Ref& a, long long b) { return a != integer(b); }
inline bool operator<=(const Ref& a, long long b) { return a <= integer(b); }
inline bool operator<=(long long a, const Ref& b) { return integer(a) <= b; }

// round(x, 2) of an owned value.
inline Ref round2(const Ref& x) { return round2(x.get()); }

}  // namespace pyx

namespace velmora::py {

using pyx::Ref;

inline Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref sub(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }
inline Ref mul(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Multiply(a, b)); }
inline Ref div(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_TrueDivide(a, b)); }

inline bool lt(PyObject* a, PyObject* b) { return pyx::compare(a, b, Py_LT); }
inline bool le(PyObject* a, PyObject* b) { return pyx::compare(a, b, Py_LE); }
inline bool gt(PyObject* a, PyObject* b) { return pyx::compare(a, b, Py_GT); }
inline bool ge(PyObject* a, PyObject* b) { return pyx::compare(a, b, Py_GE); }
inline bool eq(PyObject* a, PyObject* b) { return pyx::compare(a, b, Py_EQ); }

// o[i] with an int key, as Python's subscription does (mappings included).
inline Ref item(PyObject* o, long long i) {
  Ref k = pyx::integer(i);
  return Ref::steal(PyObject_GetItem(o, k.get()));
}
inline Ref item_at(PyObject* o, PyObject* key) { return Ref::steal(PyObject_GetItem(o, key)); }

inline Py_ssize_t len(PyObject* o) {
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) throw pyx::Error{};
  return n;
}

inline void append(PyObject* list, PyObject* v) { pyx::check(PyList_Append(list, v)); }

inline bool contains(PyObject* seq, PyObject* v) { return pyx::check(PySequence_Contains(seq, v)) == 1; }

using pyx::builtin;

// f(*args, **kwargs) with a prepared tuple and dict.
inline Ref call_kw(PyObject* f, PyObject* args, PyObject* kwargs) {
  return Ref::steal(PyObject_Call(f, args, kwargs));
}

using pyx::unpack;

}  // namespace velmora::py
