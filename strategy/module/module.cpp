// Velmora module: multi-phase init, the import steps in their order, and the
// six builtin functions with Python's own argument checking.
#include "module/module.hpp"

#include "pymodule.hpp"

namespace velmora {
namespace {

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
  pyx::Ref mod = pyx::Ref::steal(PyImport_ImportModule(module_name));
  if (attr) {
    pyx::Ref value = pyx::getattr(mod.get(), attr);
    pyx::bind(m, attr, value.get());
  } else {
    pyx::bind(m, module_name, mod.get());
  }
}

// In the order of the members of Names.
constexpr const char* kInternedNames[] = {"random",   "randint",     "randrange", "_randbelow",
                                          "getrandbits", "getstate", "setstate",  "__name__",
                                          "Random",   "Velmora_Simulator",
                                          "__qualname__", "__objclass__", "_random"};
static_assert(sizeof(kInternedNames) / sizeof(char*) == sizeof(Names) / sizeof(PyObject*));

PyObject** state_slots(State& s) { return reinterpret_cast<PyObject**>(&s); }
constexpr int kStateSlots = sizeof(State) / sizeof(PyObject*);

// The module body.
void body(PyObject* m) {
  bind_import(m, "Rotavex");
  bind_import(m, "time");
  bind_import(m, "random");
  bind_import(m, "os");
  bind_import(m, "json");
  bind_import(m, "datetime", "datetime");
  bind_import(m, "Live_Graph");
  pyx::check(PyModule_AddFunctions(m, kFunctions));
  State& s = state(m);
  PyObject** slot = state_slots(s);
  for (const PyMethodDef* def = kFunctions; def->ml_name; ++def) {
    PyObject* f = PyDict_GetItemString(PyModule_GetDict(m), def->ml_name);
    Py_XINCREF(f);
    *slot++ = f;
  }
  for (const char* name : kInternedNames) {
    *slot = PyUnicode_InternFromString(name);
    if (!*slot++) throw pyx::Error{};
  }
}

int exec_module(PyObject* m) {
  return pyx::exec_boundary([m] { body(m); });
}

int traverse(PyObject* m, visitproc visit, void* arg) {
  State* s = static_cast<State*>(PyModule_GetState(m));
  if (s) {
    for (int i = 0; i < kStateSlots; ++i) Py_VISIT(state_slots(*s)[i]);
  }
  return 0;
}

int clear(PyObject* m) {
  State* s = static_cast<State*>(PyModule_GetState(m));
  if (s) {
    for (int i = 0; i < kStateSlots; ++i) Py_CLEAR(state_slots(*s)[i]);
  }
  return 0;
}

void free_module(void* m) { clear(static_cast<PyObject*>(m)); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)},
                             {0, nullptr}};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "Velmora", nullptr, sizeof(State), nullptr, kSlots,
    traverse,              clear,     free_module,
};

}  // namespace

State& state(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }


}  // namespace velmora

PyMODINIT_FUNC PyInit_Velmora(void) { return PyModuleDef_Init(&velmora::kModule); }
