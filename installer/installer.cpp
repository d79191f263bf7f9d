// Add_strategy_Velmora: patches the host's front end at first import
// (placeholder body until the installer is built).
#include "pyref.hpp"

namespace {

int exec_module(PyObject*) { return 0; }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "Add_strategy_Velmora", nullptr, 0, nullptr, kSlots,
                       nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_Add_strategy_Velmora(void) { return PyModuleDef_Init(&kModule); }
