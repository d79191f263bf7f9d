// The settings of one session as the engine plays them: plain numbers as
// velmora_lab's Config.engine_args() gives them, by the one list of their
// names (kSettingNames). Pure C++.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/table.hpp"

namespace velmora::lab {

using table::Chips;
using table::kMaxChips;
using table::kSlots;

// The settings the engine takes, by name: a dict with exactly these keys
// (velmora_lab's Config.engine_args() builds it).
enum SettingKey {
  kOption, kFactors, kZeroShare, kBaseUnit, kInitial, kFloor, kLine, kMinChip, kChipCents,
  kLimits, kLimitCents, kTableCents, kSettingKeys
};
constexpr const char* kSettingNames[kSettingKeys] = {
    "option", "factors", "zero_share", "base_unit", "initial", "floor", "line", "min_chip",
    "chip_cents", "limits", "limit_cents", "table_cents"};

// The settings as numbers, parsed from the dict (py/args.hpp).
struct Settings {
  int option = 1;                     // 1: High/Low + 2DS, 2: High/Low + 4S
  std::vector<double> factors;        // as floats; empty acts as [1.0]
  double zero = 0;                    // zero share, normalised
  double base_unit = 0;
  double initial = 0, floor = 0, line = 0;  // round(balance, 2); initial -/+ max loss/goal
  double min_unit = 0;                // min(chips)
  std::vector<std::int64_t> chips_desc;  // chip cents, largest first
  double limits[kSlots] = {};
  std::int64_t limit_cents[kSlots] = {};
  std::int64_t start_cents = 0;       // the table's opening balance

  int covers() const { return table::option_layout(option).covers; }
};

// Greedy chips, largest first, as the table's find_best_combination.
inline Chips greedy(const Settings& s, std::int64_t cents) { return table::greedy(s.chips_desc, cents); }

}  // namespace velmora::lab
