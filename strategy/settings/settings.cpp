// Settings input: the parser of the strategy's form fields and the reader of
// the saved form file. Every conversion is the runtime's own (str, strip,
// lower, split, float, ast.literal_eval, os.stat, open, json.load).
#include <string>

#include "module/module.hpp"

namespace velmora {
namespace {

using pyx::clear_ordinary_error;

// str(x).strip() == ""
bool blank_text(Handle x) { return !pyx::truthy(pyx::to_str(x).attr("strip")()); }

// [float(x) for x in items]
Ref floats_of(Handle items) {
  Ref out = pyx::list({});
  for (const Ref& item : pyx::iterate(items)) pyx::append(out, pyx::to_float(item));
  return out;
}

// First attempt: a literal (or the value itself), as a list of floats.
//   val = ast.literal_eval(raw) if isinstance(raw, str) else raw
//   [float(x) for x in val] if isinstance(val, (list, tuple)) else [float(val)]
Ref progression_from_literal(Handle raw) {
  Ref ast = Ref::steal(PyImport_ImportModule("ast"));
  Ref val = PyUnicode_Check(raw) ? ast.attr("literal_eval")(raw) : Ref::borrow(raw);
  if (pyx::is_list_or_tuple(val)) return floats_of(val);
  return pyx::list({pyx::to_float(val)});
}

// Second attempt; its ValueError reaches the caller.
//   pieces = str(raw).replace(";", ",").split(",")
//   [float(p.strip()) for p in pieces if p.strip()]
Ref progression_from_pieces(Handle raw) {
  Ref pieces = pyx::to_str(raw).attr("replace")(";", ",").attr("split")(",");
  Ref out = pyx::list({});
  for (const Ref& piece : pyx::iterate(pieces)) {
    Ref stripped = piece.attr("strip")();
    if (!pyx::truthy(stripped)) continue;
    pyx::append(out, pyx::to_float(stripped));
  }
  return out;
}

Ref parse_progression(Handle raw) {
  Ref prog;
  if (!raw.is_none() && !blank_text(raw)) {
    try {
      prog = progression_from_literal(raw);
    } catch (const pyx::Error&) {
      if (!clear_ordinary_error()) throw;
      prog = progression_from_pieces(raw);
    }
  }
  if (!prog || pyx::len(prog) == 0) prog = pyx::list({pyx::real(1.0)});
  return prog;
}

// A share of at most 1.0; a value of 1 or more is a percentage.
Ref parse_zero_share(Handle raw) {
  if (raw.is_none() || blank_text(raw)) return pyx::none();
  double z;
  try {
    z = pyx::as_double(pyx::to_float(raw));
  } catch (const pyx::Error&) {
    if (!clear_ordinary_error()) throw;
    return pyx::none();
  }
  if (z >= 1.0) z = z / 100;
  if (z < 0.0) z = 0.0;
  if (z > 1.0) z = 1.0;
  return pyx::real(z);
}

// str concatenation itself: a str subclass's __radd__ has no say.
Ref option_named(Handle digit) {
  return Ref::steal(PyUnicode_Concat(pyx::str("option ").get(), digit));
}

bool is_digit_1_or_2(Handle s) {
  return PyUnicode_Check(s) && (PyUnicode_CompareWithASCIIString(s, "1") == 0 ||
                                PyUnicode_CompareWithASCIIString(s, "2") == 0);
}

// The option field as "option 1" or "option 2"; "1"/"2" and "option  2" are
// accepted, anything else is option 1.
Ref normalize_option(Handle txt) {
  if (!PyUnicode_Check(txt)) return pyx::str("option 1");
  Ref stripped = txt.attr("strip")();
  if (!pyx::truthy(stripped)) return pyx::str("option 1");
  Ref s = stripped.attr("lower")();
  if (is_digit_1_or_2(s)) return option_named(s);
  if (pyx::truthy(s.attr("startswith")("option"))) {
    // words[-1], as subscription does it: split() may be a str subclass's own.
    Ref last = s.attr("split")()[-1];
    if (is_digit_1_or_2(last)) return option_named(last);
  }
  return pyx::str("option 1");
}

}  // namespace

Ref process_velmora_data(Handle, Handle data) {
  Ref option_raw = data.attr("get")("velmora_option");
  Ref progression_raw = data.attr("get")("velmora_progression");
  Ref zero_raw = data.attr("get")("velmora_zero_pct");

  Ref progression = parse_progression(progression_raw);
  Ref zero = parse_zero_share(zero_raw);
  Ref option = normalize_option(option_raw);
  return pyx::tuple({option, progression, zero});
}

// An empty file means no form yet (None, file not opened); otherwise the JSON
// value, with the file closed also when decoding fails.
Ref read_data_from_file(Handle module, Handle file_path) {
  Ref st = ns(module, "os").attr("stat")(file_path);
  if (st.attr("st_size") == 0) return pyx::none();

  Ref file = pyx::builtin("open")(file_path, "r");
  return pyx::finally([&] { return ns(module, "json").attr("load")(file); },
                      [&] { file.attr("close")(); });
}

}  // namespace velmora
