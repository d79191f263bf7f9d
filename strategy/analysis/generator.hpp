// Where the simulated spins come from. Python's form calls
// random.randint(0, 36) through the module's namespace at every spin; these
// sources give the same spins and leave the shared generator in the same
// state, taking a faster road when randint is provably the standard one.
#pragma once

#include <memory>

#include "analysis/mirror_spins.hpp"
#include "module/module.hpp"

namespace velmora::analysis {

// The interned names, from the module's state.
inline const Names& names(PyObject* module) { return state(module).names; }

// The pieces of a standard randint: its instance (of exactly random.Random)
// and the C methods of _random.Random that it ends in.
struct StandardGenerator {
  pyx::Ref randint;      // the bound method; keeps the instance alive
  PyObject* instance = nullptr;
  pyx::Ref getrandbits;  // method descriptors of _random.Random
  pyx::Ref getstate;
  pyx::Ref setstate;
};

// True when calling `randint(0, 36)` runs the unmodified random.Random code
// path down to _random.Random.getrandbits(6) on its own instance.
bool standard_randint(const Names& n, PyObject* randint, StandardGenerator& out);

// spin = random.randint(0, 36); spin in COVERED -- all through Python.
class PythonSpins {
 public:
  explicit PythonSpins(PyObject* module) : module_(module) {}
  bool hit();                        // looks random.randint up, then calls it
  bool hit_with(PyObject* randint);  // calls an already looked-up randint

 private:
  PyObject* module_;
  pyx::Ref covered_, low_, high_;
};

// Spins of one simulator call. The first spin looks randint up; when it is
// the standard one every word is drawn through the instance's own
// getrandbits(6) (no Python code runs in between, so the lookups Python
// would repeat give the same object), otherwise each spin goes through Python.
class CallSpins {
 public:
  explicit CallSpins(PyObject* module) : python_(module), module_(module) {}
  bool hit();

 private:
  bool direct_hit();
  enum class Mode { unchecked, direct, python } mode_ = Mode::unchecked;
  StandardGenerator gen_;
  pyx::Ref six_;
  PythonSpins python_;
  PyObject* module_;
};

// Spins of a whole estimate. With a standard randint the state is taken once
// (getstate), the runs draw from a C++ mirror, and the advanced state is put
// back (setstate) by finish(), which must run before any Python code can see
// the generator. Without it, each spin goes through Python.
class EstimateSpins {
 public:
  explicit EstimateSpins(PyObject* module) : python_(module), module_(module) {}
  ~EstimateSpins();
  EstimateSpins(const EstimateSpins&) = delete;
  EstimateSpins& operator=(const EstimateSpins&) = delete;

  bool hit();
  bool mirrored() const { return mirror_ != nullptr; }
  // Spins that went through Python so far (each may have run Python code).
  unsigned long python_steps() const { return python_steps_; }
  MirrorSpins& mirror() { return *mirror_; }
  // draw(state) draws from the mirrored state itself and advances it; later
  // spins continue from there.
  template <class Draw>
  void draw_directly(Draw&& draw) {
    MtState s = mirror_->state();
    draw(s);
    mirror_ = std::make_unique<MirrorSpins>(s, /*drew=*/true);
  }
  // Puts a mirrored state back; the next spin looks randint up afresh.
  void finish();

 private:
  void put_back(const MirrorSpins& mirror);
  StandardGenerator gen_;
  std::unique_ptr<MirrorSpins> mirror_;
  bool python_mode_ = false;
  unsigned long python_steps_ = 0;
  PythonSpins python_;
  PyObject* module_;
};

}  // namespace velmora::analysis
