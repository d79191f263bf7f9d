// The analysis entries (placeholders until the simulator is built).
#include "module/module.hpp"

namespace velmora {
namespace {
[[noreturn]] void not_yet(const char* what) {
  PyErr_SetString(PyExc_NotImplementedError, what);
  throw pyx::Error{};
}
}  // namespace

pyx::Ref velmora_simulator(PyObject*, PyObject* const[4]) { not_yet("Velmora_Simulator"); }
pyx::Ref velmora_percentage(PyObject*, PyObject* const[4]) { not_yet("Velmora_Percentage"); }
pyx::Ref velmora_optimal_base_unit(PyObject*, PyObject* const[6]) {
  not_yet("Velmora_Optimal_Base_Unit");
}

}  // namespace velmora
