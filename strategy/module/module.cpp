// Velmora module: multi-phase init, the import steps in their order, and the
// six builtin functions with Python's own argument checking.
#include "module/module.hpp"

#include <cstddef>
#include <string>

namespace velmora {
namespace {

constexpr const char* kProcessDoc =
    "\n"
    "    Parse HTML form data for Velmora (ONLY options 1 & 2).\n"
    "\n"
    "    Expected fields:\n"
    "      - velmora_option: \"option 1\" or \"option 2\" (also accepts \"1\"/\"2\")\n"
    "      - velmora_progression: list or string, e.g. [3,3,4] or \"3,3,4\"\n"
    "      - velmora_zero_pct: float percent like 0.05 or 5 (\u2192 0.05)\n"
    "\n"
    "    Returns:\n"
    "      (option: str in {\"option 1\",\"option 2\"},\n"
    "       progression: list[float] (non-empty, treated as multiplicative factors),\n"
    "       zero_pct: float in [0.0, 1.0] or None if not provided)\n"
    "    ";

PyObject* py_read_data_from_file(PyObject* m, PyObject* arg) {
  return pyx::boundary([&] { return read_data_from_file(m, arg); });
}

PyObject* py_process_velmora_data(PyObject* m, PyObject* arg) {
  return pyx::boundary([&] { return process_velmora_data(m, arg); });
}

// Binds exactly N arguments given by position or by name, with the checks
// and messages of a Python `def f(a, b, ...)` with N required parameters,
// then runs the typed entry point. (The interpreter itself rejects keywords
// that are not strings before a vectorcall.)
PyObject* format_missing(const char* fname, const char* const* names, PyObject* const* a,
                         std::size_t n) {
  std::string list;
  std::size_t count = 0, seen = 0;
  for (std::size_t j = 0; j < n; ++j) count += a[j] == nullptr;
  for (std::size_t j = 0; j < n; ++j) {
    if (a[j]) continue;
    ++seen;
    if (seen > 1) list += (count == 2) ? " and " : (seen == count ? ", and " : ", ");
    list += "'";
    list += names[j];
    list += "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fname,
               count, count == 1 ? "" : "s", list.c_str());
  return nullptr;
}

template <std::size_t N, pyx::Ref (*Impl)(PyObject*, PyObject* const[N])>
PyObject* bind_entry(PyObject* m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* fname, const char* const (&names)[N]) {
  PyObject* a[N] = {};
  const std::size_t npos = static_cast<std::size_t>(nargs) < N ? static_cast<std::size_t>(nargs) : N;
  for (std::size_t i = 0; i < npos; ++i) a[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t j = 0;
    while (j < N && PyUnicode_CompareWithASCIIString(key, names[j]) != 0) ++j;
    if (j == N) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
      return nullptr;
    }
    if (a[j]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                   names[j]);
      return nullptr;
    }
    a[j] = args[nargs + k];
  }
  if (static_cast<std::size_t>(nargs) > N) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", fname,
                 N, nargs);
    return nullptr;
  }
  for (std::size_t j = 0; j < N; ++j) {
    if (!a[j]) return format_missing(fname, names, a, N);
  }
  return pyx::boundary([&] { return Impl(m, a); });
}

constexpr const char* kStrategyNames[] = {"casino",   "table",    "currency", "base_unit",
                                          "initial_balance", "goal", "max_loss", "number",
                                          "to_addr",  "version",  "liveStats"};
constexpr const char* kSimNames[] = {"base_unit", "initial_balance", "goal", "max_loss"};
constexpr const char* kSearchNames[] = {"casino", "table", "currency", "initial_balance",
                                        "goal",   "max_loss"};

PyObject* py_strategy(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return bind_entry<11, velmora_strategy>(m, a, n, kw, "Velmora_Strategy", kStrategyNames);
}
PyObject* py_simulator(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return bind_entry<4, velmora_simulator>(m, a, n, kw, "Velmora_Simulator", kSimNames);
}
PyObject* py_percentage(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return bind_entry<4, velmora_percentage>(m, a, n, kw, "Velmora_Percentage", kSimNames);
}
PyObject* py_optimal(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return bind_entry<6, velmora_optimal_base_unit>(m, a, n, kw, "Velmora_Optimal_Base_Unit",
                                                  kSearchNames);
}

#define KW_FN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// Bound at the end of the module body, after the imports, so that the
// namespace holds its names in the documented order.
PyMethodDef kFunctions[] = {
    {"read_data_from_file", py_read_data_from_file, METH_O, nullptr},
    {"process_velmora_data", py_process_velmora_data, METH_O, kProcessDoc},
    {"Velmora_Strategy", KW_FN(py_strategy), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Velmora_Simulator", KW_FN(py_simulator), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Velmora_Percentage", KW_FN(py_percentage), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Velmora_Optimal_Base_Unit", KW_FN(py_optimal), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// import <module> as <name>, or from <module> import <attr> as <name>.
void bind_import(PyObject* m, const char* module_name, const char* attr = nullptr) {
  pyx::Ref mod = pyx::Ref::steal(PyImport_ImportModule(module_name));
  if (attr) {
    pyx::Ref value = pyx::getattr(mod.get(), attr);
    pyx::check(PyModule_AddObjectRef(m, attr, value.get()));
  } else {
    pyx::check(PyModule_AddObjectRef(m, module_name, mod.get()));
  }
}

// A new reference to the function object bound under `name` in the module.
PyObject* own_function(PyObject* m, const char* name) {
  PyObject* f = PyDict_GetItemString(PyModule_GetDict(m), name);  // borrowed
  if (!f) {
    PyErr_Format(PyExc_SystemError, "Velmora.%s is not bound", name);
    throw pyx::Error{};
  }
  return Py_NewRef(f);
}

PyObject* interned(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw pyx::Error{};
  return s;
}

// After the functions are bound: each state member by name, whatever the
// order of the method table.
void fill_state(PyObject* m) {
  State& s = state(m);
  s.read_data_from_file = own_function(m, "read_data_from_file");
  s.process_velmora_data = own_function(m, "process_velmora_data");
  s.strategy = own_function(m, "Velmora_Strategy");
  s.simulator = own_function(m, "Velmora_Simulator");
  s.percentage = own_function(m, "Velmora_Percentage");
  s.optimal_base_unit = own_function(m, "Velmora_Optimal_Base_Unit");
  Names& n = s.names;
  n.random = interned("random");
  n.randint = interned("randint");
  n.randrange = interned("randrange");
  n.randbelow = interned("_randbelow");
  n.getrandbits = interned("getrandbits");
  n.getstate = interned("getstate");
  n.setstate = interned("setstate");
  n.dunder_name = interned("__name__");
  n.Random = interned("Random");
  n.simulator = interned("Velmora_Simulator");
}

int exec_module(PyObject* m) {
  try {
    bind_import(m, "Rotavex");
    bind_import(m, "time");
    bind_import(m, "random");
    bind_import(m, "os");
    bind_import(m, "json");
    bind_import(m, "datetime", "datetime");
    bind_import(m, "Live_Graph");
    pyx::check(PyModule_AddFunctions(m, kFunctions));
    fill_state(m);
    return 0;
  } catch (const pyx::Error&) {
    return -1;
  }
}

int traverse(PyObject* m, visitproc visit, void* arg) {
  State* s = static_cast<State*>(PyModule_GetState(m));
  if (!s) return 0;
  Py_VISIT(s->read_data_from_file);
  Py_VISIT(s->process_velmora_data);
  Py_VISIT(s->strategy);
  Py_VISIT(s->simulator);
  Py_VISIT(s->percentage);
  Py_VISIT(s->optimal_base_unit);
  Py_VISIT(s->names.random);
  Py_VISIT(s->names.randint);
  Py_VISIT(s->names.randrange);
  Py_VISIT(s->names.randbelow);
  Py_VISIT(s->names.getrandbits);
  Py_VISIT(s->names.getstate);
  Py_VISIT(s->names.setstate);
  Py_VISIT(s->names.dunder_name);
  Py_VISIT(s->names.Random);
  Py_VISIT(s->names.simulator);
  return 0;
}

int clear(PyObject* m) {
  State* s = static_cast<State*>(PyModule_GetState(m));
  if (!s) return 0;
  Py_CLEAR(s->read_data_from_file);
  Py_CLEAR(s->process_velmora_data);
  Py_CLEAR(s->strategy);
  Py_CLEAR(s->simulator);
  Py_CLEAR(s->percentage);
  Py_CLEAR(s->optimal_base_unit);
  Py_CLEAR(s->names.random);
  Py_CLEAR(s->names.randint);
  Py_CLEAR(s->names.randrange);
  Py_CLEAR(s->names.randbelow);
  Py_CLEAR(s->names.getrandbits);
  Py_CLEAR(s->names.getstate);
  Py_CLEAR(s->names.setstate);
  Py_CLEAR(s->names.dunder_name);
  Py_CLEAR(s->names.Random);
  Py_CLEAR(s->names.simulator);
  return 0;
}

void free_module(void* m) { clear(static_cast<PyObject*>(m)); }

// Every Python value lives in the module state or the namespace, none in a
// C++ static, so each interpreter has its own module and may have its own GIL.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr}};

constexpr const char* kModuleDoc =
    "The Velmora roulette strategy: a live run through the host's operations,\n"
    "a simulator, a probability estimate and a base-unit search.";

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "Velmora", kModuleDoc, sizeof(State), nullptr, kSlots,
    traverse,              clear,     free_module,
};

}  // namespace

State& state(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

pyx::Ref ns(PyObject* module, const char* name) {
  return pyx::lookup_name(PyModule_GetDict(module), name);
}

}  // namespace velmora

PyMODINIT_FUNC PyInit_Velmora(void) { return PyModuleDef_Init(&velmora::kModule); }
