// The analysis entries: one simulated run, the estimate over 10000 runs and
// the search over the host's chip values. Each takes the double routes when
// nothing they depend on has been replaced, and Python's own way otherwise.
#include "analysis/general.hpp"
#include "analysis/generator.hpp"
#include "analysis/isa.hpp"
#include "analysis/kernel.hpp"
#include "module/module.hpp"

namespace velmora {
namespace {

using analysis::Outcome;

constexpr int kRuns = 10000;

pyx::Ref outcome_object(Outcome o) {
  switch (o) {
    case Outcome::yes: return pyx::str("yes");
    case Outcome::no: return pyx::str("no");
    case Outcome::none: break;
  }
  return pyx::none();
}

// for _ in range(10000):
//     if Velmora_Simulator(base_unit, initial_balance, goal, max_loss) == "yes": count += 1
// return count * 100 / 10000
double estimate(PyObject* module, PyObject* const args[4]) {
  double amounts[4];
  const bool plain = analysis::plain_amounts(args, amounts);
  analysis::Amounts plan(plain ? amounts[0] : 0, plain ? amounts[1] : 0, plain ? amounts[2] : 0,
                      plain ? amounts[3] : 0);
  analysis::CentsPlan cents;
  const bool in_cents = plain && cents.build(plan);

  PyObject* own = state(module).simulator;
  const pyx::Ref yes = pyx::str("yes");
  analysis::EstimateSpins spins(module);
  long count = 0;
  for (int run = 0; run < kRuns; ++run) {
    // The name is looked up per run, as Python does; once a whole run drew
    // only from the mirror, no Python code runs any more, so it cannot change.
    const pyx::Ref simulator = ns(module, analysis::names(module).simulator);
    if (simulator.get() == own && plain) {
      const bool mirrored = spins.mirrored();
      const unsigned long before = spins.python_steps();
      Outcome o;
      if (mirrored) {
        analysis::MirrorSpins::Cursor cursor = spins.mirror().cursor();
        o = in_cents ? analysis::run_cents(cents, cursor).outcome
                     : analysis::run_doubles(plan, cursor).outcome;
        spins.mirror().resume(cursor);
      } else {
        o = in_cents ? analysis::run_cents(cents, spins).outcome
                     : analysis::run_doubles(plan, spins).outcome;
      }
      if (!mirrored && !spins.mirrored() && spins.python_steps() == before) {
        // No spin at all: every run is this same computation on the same values.
        if (o == Outcome::yes) count += kRuns - run;
        break;
      }
      count += o == Outcome::yes;
      if (mirrored && spins.mirrored()) {
        // From here on no Python code runs: the remaining runs go to the
        // hot loop built for this processor, on the same mirrored state.
        spins.draw_directly([&](analysis::MtState& s) {
          count += analysis::isa::runs(amounts, s, kRuns - run - 1);
        });
        break;
      }
    } else if (simulator.get() == own) {
      count += analysis::simulate_general(module, args) == Outcome::yes;
    } else {
      spins.finish();  // the replacement may use the generator itself
      pyx::Ref r = pyx::call(simulator.get(), args[0], args[1], args[2], args[3]);
      count += pyx::compare(r.get(), yes.get(), Py_EQ);
    }
  }
  spins.finish();
  return static_cast<double>(count * 100) / 10000.0;
}

}  // namespace

pyx::Ref velmora_simulator(PyObject* module, PyObject* const args[4]) {
  double a[4];
  if (!analysis::plain_amounts(args, a)) {
    return outcome_object(analysis::simulate_general(module, args));
  }
  const analysis::Amounts plan(a[0], a[1], a[2], a[3]);
  analysis::CallSpins spins(module);
  return outcome_object(analysis::run_doubles(plan, spins).outcome);
}

pyx::Ref velmora_percentage(PyObject* module, PyObject* const args[4]) {
  pyx::print("Please wait while calculating the probability ...");
  return pyx::real(estimate(module, args));
}

pyx::Ref velmora_optimal_base_unit(PyObject* module, PyObject* const args[6]) {
  PyObject* initial_balance = args[3];
  PyObject* goal = args[4];
  PyObject* max_loss = args[5];
  pyx::print("Please wait while calculating the optimal base unit ...");

  pyx::Ref estimates = pyx::Ref::steal(PyList_New(0));
  pyx::Ref rotavex = ns(module, "Rotavex");
  pyx::Ref units = pyx::call_method(rotavex.get(), "get_base_units", args[0], args[1], args[2]);
  for (const pyx::Ref& unit : pyx::iterate(units.get())) {
    auto at_most = [&](PyObject* limit) { return pyx::compare(unit.get(), limit, Py_LE); };
    double e = 0.0;
    if (at_most(goal) && at_most(initial_balance) && at_most(max_loss)) {
      PyObject* const run_args[4] = {unit.get(), initial_balance, goal, max_loss};
      e = estimate(module, run_args);
    }
    pyx::check(PyList_Append(estimates.get(), pyx::real(e).get()));
  }

  // best = max(estimates); the first position holding it wins a tie.
  pyx::Ref best = pyx::call(pyx::builtin("max").get(), estimates.get());
  pyx::Ref position = pyx::call_method(estimates.get(), "index", best.get());
  pyx::Ref unit = pyx::Ref::steal(PyObject_GetItem(units.get(), position.get()));
  return pyx::tuple({unit.get(), best.get()});
}

}  // namespace velmora
