// Settings input (placeholder).
#include "module/module.hpp"

namespace velmora {
pyx::Ref read_data_from_file(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "read_data_from_file");
  throw pyx::Error{};
}
pyx::Ref process_velmora_data(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "process_velmora_data");
  throw pyx::Error{};
}
}  // namespace velmora
