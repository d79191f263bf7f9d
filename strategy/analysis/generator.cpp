// Spin sources: the check for a standard randint, the per-word draw through
// the shared instance, the getstate/setstate mirror, and the plain Python way.
#include "analysis/generator.hpp"

#include <iterator>

namespace velmora::analysis {
namespace {

// getattr(o, name), with "missing" as an empty Ref rather than an error.
pyx::Ref lookup(PyObject* o, PyObject* name) {
  PyObject* v = PyObject_GetAttr(o, name);
  if (!v) {
    PyErr_Clear();
    return {};
  }
  return pyx::Ref::steal(v);
}

// func.__qualname__ == name, for a Python function.
bool qualname_is(const Names& n, PyObject* func, const char* name) {
  if (!PyFunction_Check(func)) return false;
  const pyx::Ref q = lookup(func, n.dunder_qualname);
  return q && PyUnicode_Check(q.get()) && PyUnicode_CompareWithASCIIString(q.get(), name) == 0;
}

// A Python function of the random module's own source: its qualified name
// and the module globals it was defined in.
bool random_function(const Names& n, PyObject* func, PyObject* globals, const char* qualname) {
  return qualname_is(n, func, qualname) && PyFunction_GET_GLOBALS(func) == globals;
}

// base is _random.Random itself, as the random module imported it
// (random._random.Random).
bool c_generator(const Names& n, PyTypeObject* base, PyObject* globals) {
  PyObject* c_module = PyDict_GetItem(globals, n.c_random);  // borrowed
  if (!c_module) return false;
  return lookup(c_module, n.Random).get() == reinterpret_cast<PyObject*>(base);
}

// descr.__objclass__ is base and descr.__name__ == name: the C method `name`
// of base (a method descriptor is made only from C, and both are read-only).
bool c_method(const Names& n, PyObject* descr, PyTypeObject* base, const char* name) {
  if (!Py_IS_TYPE(descr, &PyMethodDescr_Type)) return false;
  if (lookup(descr, n.dunder_objclass).get() != reinterpret_cast<PyObject*>(base)) return false;
  const pyx::Ref own_name = lookup(descr, n.dunder_name);
  return own_name && PyUnicode_Check(own_name.get()) &&
         PyUnicode_CompareWithASCIIString(own_name.get(), name) == 0;
}

}  // namespace

// randint(0, 36) on a random.Random instance runs
//   self.randrange(0, 37) -> self._randbelow(37) -> self.getrandbits(6)...
// so each name that path resolves through `self` must be the original.
bool standard_randint(const Names& n, PyObject* randint, StandardGenerator& out) {
  if (!PyMethod_Check(randint)) return false;
  PyObject* func = PyMethod_GET_FUNCTION(randint);
  PyObject* self = PyMethod_GET_SELF(randint);
  if (!PyFunction_Check(func)) return false;
  PyObject* globals = PyFunction_GET_GLOBALS(func);
  if (!qualname_is(n, func, "Random.randint") || !PyDict_Check(globals)) return false;

  PyTypeObject* cls = Py_TYPE(self);
  PyObject* name = PyDict_GetItem(globals, n.dunder_name);  // borrowed
  if (PyDict_GetItem(globals, n.Random) != reinterpret_cast<PyObject*>(cls) || !name ||
      !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "random") != 0)
    return false;
  PyTypeObject* base = cls->tp_base;  // a documented field: the class's __base__
  if (!base || !c_generator(n, base, globals)) return false;

  // Nothing on the instance may shadow the methods the path goes through.
  PyObject* dict = PyObject_GenericGetDict(self, nullptr);
  if (!dict) {
    PyErr_Clear();
    return false;
  }
  pyx::Ref owned_dict = pyx::Ref::steal(dict);
  if (PyDict_GetItem(dict, n.randrange) || PyDict_GetItem(dict, n.randbelow) ||
      PyDict_GetItem(dict, n.getrandbits))
    return false;

  pyx::Ref randrange = lookup(reinterpret_cast<PyObject*>(cls), n.randrange);
  pyx::Ref below = lookup(reinterpret_cast<PyObject*>(cls), n.randbelow);
  pyx::Ref bits = lookup(reinterpret_cast<PyObject*>(cls), n.getrandbits);
  if (!randrange || !random_function(n, randrange.get(), globals, "Random.randrange")) return false;
  // random.py's own private name: its class body binds _randbelow to this
  // function when getrandbits is available; nothing public names it.
  if (!below || !random_function(n, below.get(), globals, "Random._randbelow_with_getrandbits"))
    return false;
  if (!bits || !c_method(n, bits.get(), base, "getrandbits")) return false;

  out.randint = pyx::Ref::borrow(randint);
  out.instance = self;
  out.getrandbits = std::move(bits);
  return true;
}

bool PythonSpins::hit() {
  pyx::Ref random = ns(module_, names(module_).random);
  pyx::Ref randint = pyx::Ref::steal(PyObject_GetAttr(random.get(), names(module_).randint));
  return hit_with(randint.get());
}

bool PythonSpins::hit_with(PyObject* randint) {
  if (!covered_) {
    // COVERED, from the table the mirror uses
    constexpr Py_ssize_t n = static_cast<Py_ssize_t>(std::size(kCovered));
    covered_ = pyx::Ref::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(covered_.get(), i, pyx::integer(kCovered[i]).release());
    }
    low_ = pyx::integer(0);
    high_ = pyx::integer(36);
  }
  pyx::Ref spin = pyx::call(randint, low_.get(), high_.get());
  return pyx::check(PySequence_Contains(covered_.get(), spin.get())) == 1;
}

bool CallSpins::hit() {
  if (mode_ == Mode::direct) return direct_hit();
  if (mode_ == Mode::python) return python_.hit();
  pyx::Ref random = ns(module_, names(module_).random);
  pyx::Ref randint = pyx::Ref::steal(PyObject_GetAttr(random.get(), names(module_).randint));
  if (standard_randint(names(module_), randint.get(), gen_)) {
    mode_ = Mode::direct;
    six_ = pyx::integer(6);
    return direct_hit();
  }
  mode_ = Mode::python;
  return python_.hit_with(randint.get());
}

// do: w = self.getrandbits(6)  while w >= 37
bool CallSpins::direct_hit() {
  for (;;) {
    PyObject* argv[] = {gen_.instance, six_.get()};
    pyx::Ref word = pyx::Ref::steal(PyObject_Vectorcall(gen_.getrandbits.get(), argv, 2, nullptr));
    const long v = PyLong_AsLong(word.get());
    if (v < 0 && PyErr_Occurred()) throw pyx::Error{};
    if (v < 37) return covered(static_cast<unsigned>(v));
  }
}

EstimateSpins::~EstimateSpins() {
  if (!mirror_) return;
  // Unwinding with an exception set: still hand the drawn state back.
  pyx::keeping_pending_error(pyx::CleanupError::unraisable, [&] { put_back(*mirror_); });
}

bool EstimateSpins::hit() {
  if (mirror_) return mirror_->hit();
  ++python_steps_;
  if (python_mode_) return python_.hit();
  pyx::Ref random = ns(module_, names(module_).random);
  pyx::Ref randint = pyx::Ref::steal(PyObject_GetAttr(random.get(), names(module_).randint));
  if (standard_randint(names(module_), randint.get(), gen_)) {
    PyTypeObject* base = Py_TYPE(gen_.instance)->tp_base;
    PyObject* base_obj = reinterpret_cast<PyObject*>(base);
    pyx::Ref get = lookup(base_obj, names(module_).getstate);
    pyx::Ref set = lookup(base_obj, names(module_).setstate);
    if (get && set && c_method(names(module_), get.get(), base, "getstate") &&
        c_method(names(module_), set.get(), base, "setstate")) {
      // state = _random.Random.getstate(self): 624 words and the position
      pyx::Ref st = pyx::call(get.get(), gen_.instance);
      if (!PyTuple_Check(st.get()) || PyTuple_GET_SIZE(st.get()) != kStateWords + 1) {
        PyErr_SetString(PyExc_SystemError, "unexpected generator state");
        throw pyx::Error{};
      }
      MtState s;
      for (int i = 0; i < kStateWords; ++i) {
        s.words[i] = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(PyTuple_GET_ITEM(st.get(), i)));
      }
      s.index = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(st.get(), kStateWords)));
      if (PyErr_Occurred()) throw pyx::Error{};
      gen_.getstate = std::move(get);
      gen_.setstate = std::move(set);
      mirror_ = std::make_unique<MirrorSpins>(s);
      return mirror_->hit();
    }
  }
  python_mode_ = true;
  return python_.hit_with(randint.get());
}

void EstimateSpins::finish() {
  if (mirror_) {
    const std::unique_ptr<MirrorSpins> m = std::move(mirror_);
    put_back(*m);
  }
  python_mode_ = false;
}

// _random.Random.setstate(self, state) with the mirror's advanced state.
void EstimateSpins::put_back(const MirrorSpins& mirror) {
  if (!mirror.drew()) return;
  const MtState s = mirror.state();
  pyx::Ref st = pyx::Ref::steal(PyTuple_New(kStateWords + 1));
  for (int i = 0; i < kStateWords; ++i) {
    PyTuple_SET_ITEM(st.get(), i, pyx::integer(s.words[i]).release());
  }
  PyTuple_SET_ITEM(st.get(), kStateWords, pyx::integer(s.index).release());
  pyx::call(gen_.setstate.get(), gen_.instance, st.get());
}

}  // namespace velmora::analysis
