// Settings input: the parser of the strategy's form fields and the reader of
// the saved form file. Every conversion is the runtime's own (str, strip,
// lower, split, float, ast.literal_eval, os.stat, open, json.load).
#include <string>

#include "module/module.hpp"

namespace velmora {
namespace {

using pyx::Ref;

using pyx::clear_ordinary_error;

// str(x).strip() == ""
bool blank_text(PyObject* x) {
  Ref text = Ref::steal(PyObject_Str(x));
  Ref stripped = pyx::call_method(text.get(), "strip");
  return !pyx::truthy(stripped.get());
}

// [float(x) for x in items]
Ref floats_of(PyObject* items) {
  Ref out = pyx::list({});
  for (const Ref& item : pyx::iterate(items)) {
    Ref f = Ref::steal(PyNumber_Float(item.get()));
    pyx::check(PyList_Append(out.get(), f.get()));
  }
  return out;
}

// First attempt: a literal (or the value itself), as a list of floats.
//   val = ast.literal_eval(raw) if isinstance(raw, str) else raw
//   [float(x) for x in val] if isinstance(val, (list, tuple)) else [float(val)]
Ref progression_from_literal(PyObject* raw) {
  Ref ast = Ref::steal(PyImport_ImportModule("ast"));
  Ref val = PyUnicode_Check(raw) ? pyx::call_method(ast.get(), "literal_eval", raw)
                                 : Ref::borrow(raw);
  if (PyList_Check(val.get()) || PyTuple_Check(val.get())) return floats_of(val.get());
  Ref f = Ref::steal(PyNumber_Float(val.get()));
  return pyx::list({f.get()});
}

// Second attempt; its ValueError reaches the caller.
//   pieces = str(raw).replace(";", ",").split(",")
//   [float(p.strip()) for p in pieces if p.strip()]
Ref progression_from_pieces(PyObject* raw) {
  Ref text = Ref::steal(PyObject_Str(raw));
  Ref semi = pyx::str(";"), comma = pyx::str(",");
  Ref replaced = pyx::call_method(text.get(), "replace", semi.get(), comma.get());
  Ref pieces = pyx::call_method(replaced.get(), "split", comma.get());
  Ref out = pyx::list({});
  for (const Ref& piece : pyx::iterate(pieces.get())) {
    Ref stripped = pyx::call_method(piece.get(), "strip");
    if (!pyx::truthy(stripped.get())) continue;
    Ref f = Ref::steal(PyNumber_Float(stripped.get()));
    pyx::check(PyList_Append(out.get(), f.get()));
  }
  return out;
}

Ref parse_progression(PyObject* raw) {
  Ref prog;
  if (raw != Py_None && !blank_text(raw)) {
    try {
      prog = progression_from_literal(raw);
    } catch (const pyx::Error&) {
      if (!clear_ordinary_error()) throw;
      prog = progression_from_pieces(raw);
    }
  }
  if (!prog || PyList_GET_SIZE(prog.get()) == 0) {
    Ref one = pyx::real(1.0);
    prog = pyx::list({one.get()});
  }
  return prog;
}

// A share of at most 1.0; a value of 1 or more is a percentage.
Ref parse_zero_share(PyObject* raw) {
  if (raw == Py_None || blank_text(raw)) return pyx::none();
  double z;
  try {
    Ref f = Ref::steal(PyNumber_Float(raw));
    z = PyFloat_AS_DOUBLE(f.get());
  } catch (const pyx::Error&) {
    if (!clear_ordinary_error()) throw;
    return pyx::none();
  }
  if (z >= 1.0) z = z / 100;
  if (z < 0.0) z = 0.0;
  if (z > 1.0) z = 1.0;
  return pyx::real(z);
}

Ref option_named(PyObject* digit) {
  Ref prefix = pyx::str("option ");
  return Ref::steal(PyUnicode_Concat(prefix.get(), digit));
}

bool is_digit_1_or_2(PyObject* s) {
  return PyUnicode_Check(s) && (PyUnicode_CompareWithASCIIString(s, "1") == 0 ||
                                PyUnicode_CompareWithASCIIString(s, "2") == 0);
}

// The option field as "option 1" or "option 2"; "1"/"2" and "option  2" are
// accepted, anything else is option 1.
Ref normalize_option(PyObject* txt) {
  if (!PyUnicode_Check(txt)) return pyx::str("option 1");
  Ref stripped = pyx::call_method(txt, "strip");
  if (!pyx::truthy(stripped.get())) return pyx::str("option 1");
  Ref s = pyx::call_method(stripped.get(), "lower");
  if (is_digit_1_or_2(s.get())) return option_named(s.get());
  Ref prefix = pyx::str("option");
  Ref starts = pyx::call_method(s.get(), "startswith", prefix.get());
  if (pyx::truthy(starts.get())) {
    Ref words = pyx::call_method(s.get(), "split");
    // words[-1], as subscription does it: split() may be a str subclass's own.
    Ref minus_one = pyx::integer(-1);
    Ref last = Ref::steal(PyObject_GetItem(words.get(), minus_one.get()));
    if (is_digit_1_or_2(last.get())) return option_named(last.get());
  }
  return pyx::str("option 1");
}

}  // namespace

Ref process_velmora_data(PyObject*, PyObject* data) {
  Ref key_option = pyx::str("velmora_option");
  Ref key_progression = pyx::str("velmora_progression");
  Ref key_zero = pyx::str("velmora_zero_pct");
  Ref option_raw = pyx::call_method(data, "get", key_option.get());
  Ref progression_raw = pyx::call_method(data, "get", key_progression.get());
  Ref zero_raw = pyx::call_method(data, "get", key_zero.get());

  Ref progression = parse_progression(progression_raw.get());
  Ref zero = parse_zero_share(zero_raw.get());
  Ref option = normalize_option(option_raw.get());
  return pyx::tuple({option.get(), progression.get(), zero.get()});
}

// An empty file means no form yet (None, file not opened); otherwise the JSON
// value, with the file closed also when decoding fails.
Ref read_data_from_file(PyObject* module, PyObject* file_path) {
  Ref os = ns(module, "os");
  Ref st = pyx::call_method(os.get(), "stat", file_path);
  Ref size = pyx::getattr(st.get(), "st_size");
  Ref zero = pyx::integer(0);
  if (pyx::compare(size.get(), zero.get(), Py_EQ)) return pyx::none();

  Ref mode = pyx::str("r");
  Ref file = pyx::call(pyx::builtin("open").get(), file_path, mode.get());
  return pyx::finally(
      [&] {
        Ref json = ns(module, "json");
        return pyx::call_method(json.get(), "load", file.get());
      },
                      [&] { pyx::call_method(file.get(), "close"); });
}

}  // namespace velmora
