// Add_strategy_Velmora: multi-phase init whose exec slot is the module body:
// bind os, sys, the five functions and the payloads, find the host's front
// end and run the four insertions once, at first import.
#include <new>

#include "installer.hpp"

namespace installer {
namespace {

// Removal documentation, exactly as callers read it from __doc__. The
// leading "name($module, ...)\n--\n\n" part only feeds __text_signature__.
constexpr const char* kHtmlDoc =
    "delete_blocks_from_html_file($module, file_path, start_markers)\n--\n\n"
    "\n"
    "    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
    "    until the corresponding closing tag.\n"
    "    \n"
    "    :param file_path: Path to the HTML file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
    "    ";
constexpr const char* kJsDoc =
    "delete_blocks_from_js_file($module, file_path, start_markers)\n--\n\n"
    "\n"
    "    Removes all blocks of code in a file starting with any marker in start_markers until the next closing brace.\n"
    "    \n"
    "    :param file_path: Path to the JavaScript file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
    "    ";

char* kInsertNames[] = {const_cast<char*>("file_path"), const_cast<char*>("code_to_add"),
                        const_cast<char*>("target_line"), nullptr};
char* kDeleteNames[] = {const_cast<char*>("file_path"), const_cast<char*>("start_markers"), nullptr};

template <Copies C>
PyObject* py_insert(PyObject* m, PyObject* args, PyObject* kw) {
  static constexpr const char* kFormat[] = {"OOO:add_code_after_line", "OOO:add_code_after_two_lines",
                                            "OOO:add_code_after_three_lines"};
  PyObject *path, *code, *target;
  if (!PyArg_ParseTupleAndKeywords(args, kw, kFormat[static_cast<int>(C)], kInsertNames, &path,
                                   &code, &target))
    return nullptr;
  return pyx::boundary([&] { return add_code_after(m, path, code, target, C); });
}

template <pyx::Ref (*Impl)(PyObject*, PyObject*, PyObject*)>
PyObject* py_delete(PyObject* m, PyObject* args, PyObject* kw, const char* format) {
  PyObject *path, *markers;
  if (!PyArg_ParseTupleAndKeywords(args, kw, format, kDeleteNames, &path, &markers)) return nullptr;
  return pyx::boundary([&] { return Impl(m, path, markers); });
}
PyObject* py_delete_html(PyObject* m, PyObject* args, PyObject* kw) {
  return py_delete<delete_html_blocks>(m, args, kw, "OO:delete_blocks_from_html_file");
}
PyObject* py_delete_js(PyObject* m, PyObject* args, PyObject* kw) {
  return py_delete<delete_js_blocks>(m, args, kw, "OO:delete_blocks_from_js_file");
}

#define KW_FN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

// In the module's order; the insertion functions have no documentation.
PyMethodDef kFunctions[] = {
    {"add_code_after_line", KW_FN(py_insert<Copies::none>), kKw,
     "add_code_after_line($module, file_path, code_to_add, target_line)\n--\n\n"},
    {"add_code_after_two_lines", KW_FN(py_insert<Copies::one>), kKw,
     "add_code_after_two_lines($module, file_path, code_to_add, target_line)\n--\n\n"},
    {"add_code_after_three_lines", KW_FN(py_insert<Copies::three>), kKw,
     "add_code_after_three_lines($module, file_path, code_to_add, target_line)\n--\n\n"},
    {"delete_blocks_from_html_file", KW_FN(py_delete_html), kKw, kHtmlDoc},
    {"delete_blocks_from_js_file", KW_FN(py_delete_js), kKw, kJsDoc},
    {nullptr, nullptr, 0, nullptr}};

void bind(PyObject* m, const char* name, const pyx::Ref& value) {
  pyx::check(PyModule_AddObjectRef(m, name, value.get()));
}

// True when the file already holds the payload verbatim; a file that cannot
// be read is "not yet installed", so its insertion reports the error.
bool already_installed(PyObject* path, PyObject* payload) {
  pyx::Ref text;
  try {
    text = read_text(path);
  } catch (const pyx::Error&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return false;
  }
  return pyx::check(PySequence_Contains(text.get(), payload)) == 1;
}

void body(PyObject* m) {
  // import os, sys
  pyx::Ref os = pyx::Ref::steal(PyImport_ImportModule("os"));
  bind(m, "os", os);
  pyx::Ref sys = pyx::Ref::steal(PyImport_ImportModule("sys"));
  bind(m, "sys", sys);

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
  bind(m, "base_path", base);
  bind(m, "file_path_html", pyx::call_method(path.get(), "join", base.get(), pyx::str("index.html").get()));
  bind(m, "file_path_js", pyx::call_method(path.get(), "join", base.get(), pyx::str("scripts.js").get()));

  // Each step reads its file as the step before left it, and is skipped when
  // the file already holds its payload, so installing twice changes nothing.
  for (const Step& step : kSteps) {
    pyx::Ref file = ns(m, step.file);
    pyx::Ref code = ns(m, step.payload);
    if (already_installed(file.get(), code.get())) continue;
    pyx::Ref anchor = row_text(step.anchor);
    pyx::call(ns(m, step.function).get(), file.get(), code.get(), anchor.get());
  }
}

int exec_module(PyObject* m) {
  try {
    body(m);
    return 0;
  } catch (const pyx::Error&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
  return -1;
}

// No module state and no C++ static holding a Python value: each interpreter
// gets its own module and may have its own GIL.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr}};

constexpr const char* kModuleDoc =
    "Adds the Velmora strategy to the host's front end: patches index.html and\n"
    "scripts.js once, at the first import.";

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "Add_strategy_Velmora", kModuleDoc, 0, nullptr, kSlots,
                       nullptr, nullptr, nullptr};

}  // namespace
}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Velmora(void) { return PyModuleDef_Init(&installer::kModule); }
