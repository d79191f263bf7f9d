// The Velmora module's shared surface: module state, namespace lookup and the
// typed entry points that each subsystem implements.
#pragma once

#include "pymodule.hpp"

namespace velmora {

// Attribute and global names the analysis looks up on every short run,
// interned once: interned names hash once and hit the type's method cache.
struct Names {
  PyObject *random, *randint, *randrange, *randbelow, *getrandbits, *getstate, *setstate;
  PyObject *dunder_name, *Random, *simulator;
  PyObject *dunder_qualname, *dunder_objclass, *c_random;
};

// Per-module values (never C++ statics): the module's own function objects, so
// that a caller can tell whether a namespace name still holds the original,
// and the interned names. Each member is filled, traversed and cleared by
// name in module.cpp: a new member needs a line in all three.
struct State {
  PyObject* read_data_from_file;
  PyObject* process_velmora_data;
  PyObject* strategy;
  PyObject* simulator;
  PyObject* percentage;
  PyObject* optimal_base_unit;
  Names names;
};

State& state(PyObject* module);

// ns(module, name): the namespace lookup both modules share.
using pyx::ns;
using pyx::Handle;
using pyx::Ref;

// Entry points; `module` is the Velmora module, arguments are already checked
// for count and names and are borrowed. Each returns a new reference.
pyx::Ref read_data_from_file(pyx::Handle module, pyx::Handle file_path);  // settings/
pyx::Ref process_velmora_data(pyx::Handle module, pyx::Handle data);      // settings/
pyx::Ref velmora_strategy(PyObject* module, PyObject* const args[11]);   // run/
pyx::Ref velmora_simulator(PyObject* module, PyObject* const args[4]);   // analysis/
pyx::Ref velmora_percentage(PyObject* module, PyObject* const args[4]);  // analysis/
pyx::Ref velmora_optimal_base_unit(PyObject* module, PyObject* const args[6]);  // analysis/

// At import: picks the instruction-set level of the analysis's hot loop and
// shows it as the module's __isa__.                                   // analysis/
void choose_isa(PyObject* module);

}  // namespace velmora
