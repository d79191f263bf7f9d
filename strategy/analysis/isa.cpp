// The module's choice of the estimate's level at import (isa_level.cpp
// knows the levels): VELMORA_ISA read, a value that names no level refused.
#include "analysis/isa.hpp"

#include <cstdlib>

#include "module/module.hpp"

namespace velmora {

void choose_isa(PyObject* module) {
  using analysis::isa::kLevelNames;
  using analysis::isa::Level;
  const char* forced = std::getenv("VELMORA_ISA");
  Level level;
  if (!analysis::isa::level_for(forced, level)) {
    PyErr_Format(PyExc_ValueError, "VELMORA_ISA must be baseline, avx2 or avx512, not '%s'",
                 forced);
    throw pyx::Error{};
  }
  analysis::isa::use_level(level);
  pyx::bind(module, "__isa__", pyx::str(kLevelNames[static_cast<int>(level)]));
}

}  // namespace velmora
