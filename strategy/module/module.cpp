// Velmora module: multi-phase init, the import steps in their order, and the
// six builtin functions with Python's own argument checking.
#include "module/module.hpp"

#include "pymodule.hpp"

namespace velmora {
namespace {

// Sets up the Python module object and the per-module state behind it. PyInit_Velmora hands the
// interpreter a static definition; body() then fills the namespace with imports and the functions
// from the method table, and fill_state() takes those functions back out of the namespace into
// State, along with interned names. From then on State owns strong references, which traverse()
// shows to the garbage collector and clear() releases. The order matters: state can only be filled
// once the functions are bound.
constexpr pyx::Text kProcessDoc =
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

using pyx::Signature;
using pyx::Takes;

using ReadDataSig = Signature<Takes::one, "read_data_from_file", "file_path">;
using ProcessSig = Signature<Takes::one, "process_velmora_data", "data">;
using StrategySig =
    Signature<Takes::keywords, "Velmora_Strategy", "casino", "table", "currency", "base_unit",
              "initial_balance", "goal", "max_loss", "number", "to_addr", "version", "liveStats">;
using SimulatorSig = Signature<Takes::keywords, "Velmora_Simulator", "base_unit",
                               "initial_balance", "goal", "max_loss">;
using PercentageSig = Signature<Takes::keywords, "Velmora_Percentage", "base_unit",
                                "initial_balance", "goal", "max_loss">;
using OptimalSig = Signature<Takes::keywords, "Velmora_Optimal_Base_Unit", "casino", "table",
                             "currency", "initial_balance", "goal", "max_loss">;

// Bound at the end of the module body, after the imports, so that the
// namespace holds its names in the documented order.
PyMethodDef kFunctions[] = {
    pyx::function<ReadDataSig, read_data_from_file>(),
    pyx::function<ProcessSig, process_velmora_data, kProcessDoc>(),
    pyx::function<StrategySig, velmora_strategy>(),
    pyx::function<SimulatorSig, velmora_simulator>(),
    pyx::function<PercentageSig, velmora_percentage>(),
    pyx::function<OptimalSig, velmora_optimal_base_unit>(),
    {nullptr, nullptr, 0, nullptr}};

// import <module> as <name>, or from <module> import <attr> as <name>.
void bind_import(PyObject* m, const char* module_name, const char* attr = nullptr) {
  Ref mod = Ref::steal(PyImport_ImportModule(module_name));
  if (attr) {
    // The attribute's own name is the one bound, so after ("datetime", "datetime") the namespace
    // name holds the class, not the module it came from.
    pyx::bind(m, attr, mod.attr(attr));
  } else {
    pyx::bind(m, module_name, mod);
  }
}

// A new reference to the function object bound under `name` in the module.
PyObject* own_function(PyObject* m, const char* name) {
  // This lookup returns null without leaving a Python exception set, so the branch below has to
  // raise one before it throws.
  PyObject* f = PyDict_GetItemString(PyModule_GetDict(m), name);  // borrowed
  if (!f) {
    PyErr_Format(PyExc_SystemError, "Velmora.%s is not bound", name);
    throw pyx::Error{};
  }
  // The state needs its own reference: rebinding or deleting the name in the namespace drops the
  // dictionary's one, and the original function must outlive that to be compared against.
  return Py_NewRef(f);
}

// Returns a new reference that the caller owns; the state members that receive it are raw
// pointers, so nothing but clear() gives it back.
PyObject* interned(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw pyx::Error{};
  return s;
}

// After the functions are bound: each state member by name, whatever the
// order of the method table.
void fill_state(PyObject* m) {
  // CPython zeroes the state before the module body runs, so if a lookup below throws halfway, the
  // members not yet reached are null and traverse() and clear() skip them. The assignments release
  // no earlier value, so this must run just once per module.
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
  // The Python name has a leading underscore that the member lacks, as with c_random below; the
  // string is what gets looked up.
  n.randbelow = interned("_randbelow");
  n.getrandbits = interned("getrandbits");
  n.getstate = interned("getstate");
  n.setstate = interned("setstate");
  n.dunder_name = interned("__name__");
  n.Random = interned("Random");
  n.simulator = interned("Velmora_Simulator");
  n.dunder_qualname = interned("__qualname__");
  n.dunder_objclass = interned("__objclass__");
  n.c_random = interned("_random");
}

// The module body.
void body(PyObject* m) {
  bind_import(m, "Rotavex");
  bind_import(m, "time");
  bind_import(m, "random");
  bind_import(m, "os");
  bind_import(m, "json");
  bind_import(m, "datetime", "datetime");
  bind_import(m, "Live_Graph");
  // Must come before fill_state(), which finds the functions by name in the module's dictionary
  // and raises SystemError for one that is absent.
  pyx::check(PyModule_AddFunctions(m, kFunctions));
  fill_state(m);
  choose_isa(m);
}

// The functions hold the module as their self while the state holds the functions, which makes a
// reference cycle. The collector can only free it if each owned reference is reported here.
// Py_VISIT uses the parameter names visit and arg directly and returns early when a visit gives
// nonzero.
int traverse(PyObject* m, visitproc visit, void* arg) {
  State* s = static_cast<State*>(PyModule_GetState(m));
  // The state is allocated after the module object is created, so it can still be null here.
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
  Py_VISIT(s->names.dunder_qualname);
  Py_VISIT(s->names.dunder_objclass);
  Py_VISIT(s->names.c_random);
  return 0;
}

// Py_CLEAR nulls a member before dropping its reference, so code run by that release can't see a
// dying pointer, and a second call finds nulls and does nothing.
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
  Py_CLEAR(s->names.dunder_qualname);
  Py_CLEAR(s->names.dunder_objclass);
  Py_CLEAR(s->names.c_random);
  return 0;
}

// Runs when the module is deallocated, whether or not the collector has already called clear();
// the repeat is harmless. The interpreter frees the state's memory itself afterwards.
void free_module(void* m) { clear(static_cast<PyObject*>(m)); }

constexpr const char* kModuleDoc =
    "The Velmora roulette strategy: a live run through the host's operations,\n"
    "a simulator, a probability estimate and a base-unit search.";

// Every Python value lives in the module state or the namespace.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "Velmora", kModuleDoc, sizeof(State), nullptr,
                       pyx::IsolatedModule<body>::slots, traverse, clear, free_module};

}  // namespace

// The pointer is dereferenced unchecked, so the argument must be a module made from kModule whose
// state is already allocated, as it is once body() runs.
State& state(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

}  // namespace velmora

// The suffix after PyInit_ must match the imported module name. What is returned is the
// definition, not a finished module: the import system creates the module from it and then runs
// its slots.
PyMODINIT_FUNC PyInit_Velmora(void) { return PyModuleDef_Init(&velmora::kModule); }
