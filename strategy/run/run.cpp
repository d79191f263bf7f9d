// The live run (placeholder until the run is built).
#include "module/module.hpp"

namespace velmora {

pyx::Ref velmora_strategy(PyObject*, PyObject* const[11]) {
  PyErr_SetString(PyExc_NotImplementedError, "Velmora_Strategy");
  throw pyx::Error{};
}

}  // namespace velmora
