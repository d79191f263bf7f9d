// Python operators and builtins as owned results, so run arithmetic reads as
// the Python it stands for (an int stays an int, a float a float).
#pragma once

#include "pyref.hpp"

#include <vector>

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

// a, b, c = value: Python's unpacking of an iterable into exactly n names,
// with its messages.
inline std::vector<Ref> unpack(PyObject* value, Py_ssize_t n) {
  PyObject* it = PyObject_GetIter(value);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value)->tp_name);
    }
    throw pyx::Error{};
  }
  Ref iter = Ref::steal(it);
  std::vector<Ref> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyIter_Next(iter.get());
    if (!v) {
      if (PyErr_Occurred()) throw pyx::Error{};
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
      throw pyx::Error{};
    }
    out.push_back(Ref::steal(v));
  }
  if (PyObject* extra = PyIter_Next(iter.get())) {
    Ref::steal(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw pyx::Error{};
  }
  if (PyErr_Occurred()) throw pyx::Error{};
  return out;
}

}  // namespace velmora::py
