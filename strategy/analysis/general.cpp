// The simulated run through Python's own operations; it honours every
// replacement and raises Python's own errors, in Python's order.
#include "analysis/general.hpp"

#include "analysis/generator.hpp"

namespace velmora::analysis {
namespace {

// With 36 and the largest multiplier 485, the biggest product is 17460 * 2^36, a little over 2^50,
// so it still fits a double exactly.
constexpr long long kPlainIntLimit = 1LL << 36;

// Exact type checks keep subclasses out, since they may override the operators; a bool, being an
// int subclass, is refused too.
bool plain_amount(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // On overflow v is -1, which would pass the range test, so the flag has to be tested as well.
    if (overflow || v > kPlainIntLimit || v < -kPlainIntLimit) return false;
    out = static_cast<double>(v);
    return true;
  }
  return false;
}

pyx::Ref binary(PyObject* (*op)(PyObject*, PyObject*), PyObject* a, PyObject* b) {
  return pyx::Ref::steal(op(a, b));
}

}  // namespace

// On false, out may already hold the leading amounts and must not be used.
bool plain_amounts(PyObject* const args[4], double out[4]) {
  for (int i = 0; i < 4; ++i) {
    if (!plain_amount(args[i], out[i])) return false;
  }
  return true;
}

Outcome simulate_general(PyObject* module, PyObject* const args[4]) {
  PyObject* base_unit = args[0];
  pyx::Ref initial = pyx::round2(args[1]);  // initial_balance = round(initial_balance, 2)
  pyx::Ref balance = initial;
  // max_loss is rounded before goal: when both fail, this order decides which error is raised.
  pyx::Ref max_loss = pyx::round2(args[3]);
  pyx::Ref goal = pyx::round2(args[2]);
  const pyx::Ref eight = pyx::integer(8), thirty_six = pyx::integer(36);

  // round(8 * base_unit * MULTIPLIERS[index], 2)
  auto bet_at = [&](int index) {
    pyx::Ref stake = binary(PyNumber_Multiply, eight.get(), base_unit);
    pyx::Ref m = pyx::integer(kMultiplier[index]);
    return pyx::round2(binary(PyNumber_Multiply, stake.get(), m.get()).get());
  };

  int index = 0;
  pyx::Ref bet = bet_at(0);
  PythonSpins spins(module);
  for (;;) {
    // while balance - bet >= initial_balance - max_loss and balance < initial_balance + goal:
    pyx::Ref left = binary(PyNumber_Subtract, balance.get(), bet.get());
    // Recomputed at each test because the operands' types may run code of their own.
    pyx::Ref floor = binary(PyNumber_Subtract, initial.get(), max_loss.get());
    if (!pyx::compare(left.get(), floor.get(), Py_GE)) break;
    pyx::Ref line = binary(PyNumber_Add, initial.get(), goal.get());
    if (!pyx::compare(balance.get(), line.get(), Py_LT)) break;

    balance = binary(PyNumber_InPlaceSubtract, balance.get(), bet.get());
    balance = pyx::round2(balance.get());
    if (spins.hit()) {
      // Uses the index of the bet just placed, so it precedes the reset: with base_unit 1 and
      // index 4 (multiplier 2), the bet is 16 and the payout 72.
      pyx::Ref payout = binary(PyNumber_Multiply, thirty_six.get(), base_unit);
      pyx::Ref m = pyx::integer(kMultiplier[index]);
      payout = binary(PyNumber_Multiply, payout.get(), m.get());
      balance = binary(PyNumber_InPlaceAdd, balance.get(), payout.get());
      balance = pyx::round2(balance.get());
      index = 0;
    } else if (++index == kSteps) {
      // Leaves before bet_at(27) could read past the table; bet keeps the last lost stake for the
      // final test.
      break;
    }
    bet = bet_at(index);
  }

  pyx::Ref line = binary(PyNumber_Add, initial.get(), goal.get());
  // Tested first, so reaching the goal counts as yes even if the next bet would break the floor.
  if (pyx::compare(balance.get(), line.get(), Py_GE)) return Outcome::yes;
  pyx::Ref left = binary(PyNumber_Subtract, balance.get(), bet.get());
  pyx::Ref floor = binary(PyNumber_Subtract, initial.get(), max_loss.get());
  if (pyx::compare(left.get(), floor.get(), Py_LT)) return Outcome::no;
  return Outcome::none;
}

}  // namespace velmora::analysis
