// Add_strategy_Velmora: multi-phase init whose exec slot is the module body:
// bind os, sys, the five functions and the payloads, find the host's front
// end and run the four insertions once, at first import.
#include <optional>

#include "installer.hpp"

namespace installer {
namespace {

// Removal documentation, exactly as callers read it from __doc__ (after the
// signature line).
constexpr pyx::Text kHtmlDoc =
    "\n"
    "    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
    "    until the corresponding closing tag.\n"
    "    \n"
    "    :param file_path: Path to the HTML file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
    "    ";
constexpr pyx::Text kJsDoc =
    "\n"
    "    Removes all blocks of code in a file starting with any marker in start_markers until the next closing brace.\n"
    "    \n"
    "    :param file_path: Path to the JavaScript file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
    "    ";

using pyx::Signature;
using pyx::Takes;

template <pyx::Text Name>
using InsertSig = Signature<Takes::keywords, Name, "file_path", "code_to_add", "target_line">;
template <pyx::Text Name>
using DeleteSig = Signature<Takes::keywords, Name, "file_path", "start_markers">;

template <Copies C>
pyx::Ref insert_entry(PyObject* m, PyObject* const a[3]) {
  return add_code_after(m, a[0], a[1], a[2], C);
}

template <pyx::Ref (*Impl)(PyObject*, PyObject*, PyObject*)>
pyx::Ref delete_entry(PyObject* m, PyObject* const a[2]) {
  return Impl(m, a[0], a[1]);
}

// In the module's order; the insertion functions have no documentation.
PyMethodDef kFunctions[] = {
    pyx::function<InsertSig<"add_code_after_line">, insert_entry<Copies::none>>(),
    pyx::function<InsertSig<"add_code_after_two_lines">, insert_entry<Copies::one>>(),
    pyx::function<InsertSig<"add_code_after_three_lines">, insert_entry<Copies::three>>(),
    pyx::function<DeleteSig<"delete_blocks_from_html_file">, delete_entry<delete_html_blocks>,
                  kHtmlDoc>(),
    pyx::function<DeleteSig<"delete_blocks_from_js_file">, delete_entry<delete_js_blocks>,
                  kJsDoc>(),
    {nullptr, nullptr, 0, nullptr}};

// True when the file already holds the payload verbatim; a file that cannot
// be read is "not yet installed", so its insertion reports the error.
bool already_installed(PyObject* path, PyObject* payload) {
  pyx::Ref text;
  try {
    text = read_text(path);
  } catch (const pyx::Error&) {
    if (!pyx::clear_ordinary_error()) throw;
    return false;
  }
  return pyx::check(PySequence_Contains(text.get(), payload)) == 1;
}

void body(PyObject* m) {
  // import os, sys
  pyx::Ref os = pyx::Ref::steal(PyImport_ImportModule("os"));
  pyx::bind(m, "os", os);
  pyx::Ref sys = pyx::Ref::steal(PyImport_ImportModule("sys"));
  pyx::bind(m, "sys", sys);

  pyx::check(PyModule_AddFunctions(m, kFunctions));
  bind_payloads(m);

  // base_path = sys._MEIPASS if hasattr(sys, "_MEIPASS")
  //             else os.path.dirname(os.path.abspath(__file__))
  pyx::Ref path = pyx::getattr(os.get(), "path");
  pyx::Ref base;
  if (pyx::hasattr(sys.get(), "_MEIPASS")) {
    base = pyx::getattr(sys.get(), "_MEIPASS");
  } else {
    pyx::Ref file = ns(m, "__file__");
    base = pyx::call_method(path.get(), "dirname",
                            pyx::call_method(path.get(), "abspath", file.get()).get());
  }
  pyx::bind(m, "base_path", base);
  pyx::bind(m, "file_path_html", pyx::call_method(path.get(), "join", base.get(), pyx::str("index.html").get()));
  pyx::bind(m, "file_path_js", pyx::call_method(path.get(), "join", base.get(), pyx::str("scripts.js").get()));

  // Each step reads its file as the step before left it, and is skipped when
  // the file already holds its payload, so installing twice changes nothing.
  // Its target stays locked from that check to the replace, so runs at once
  // make each insertion once; a step that cannot get the lock says so in one
  // line and is skipped. Holding it, what a killed run left is swept first.
  for (const Step& step : kSteps) {
    pyx::Ref file = ns(m, step.file);
    pyx::Ref code = ns(m, step.payload);
    std::optional<TargetLock> lock;
    try {
      lock.emplace(m, file.get());
      remove_stale_temporaries(m, file.get());
    } catch (const pyx::Error&) {
      report_error();
      continue;
    }
    if (already_installed(file.get(), code.get())) continue;
    pyx::Ref anchor = row_text(step.anchor);
    pyx::call(ns(m, step.function).get(), file.get(), code.get(), anchor.get());
  }
}

constexpr const char* kModuleDoc =
    "Adds the Velmora strategy to the host's front end: patches index.html and\n"
    "scripts.js once, at the first import.";

// No module state: every Python value lives in the namespace or one call.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "Add_strategy_Velmora", kModuleDoc, 0, nullptr,
                       pyx::IsolatedModule<body>::slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Velmora(void) { return PyModuleDef_Init(&installer::kModule); }
