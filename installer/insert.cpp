// Line-anchored insertion: the block goes after the first line holding the
// anchor, behind none, one or three copies of the lines that follow it.
#include "installer.hpp"

namespace installer {
namespace {

void append(PyObject* list, PyObject* item) { pyx::check(PyList_Append(list, item)); }

bool ends_with_newline(PyObject* line) {
  if (!PyUnicode_Check(line)) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(line);
  return n > 0 && PyUnicode_READ_CHAR(line, n - 1) == '\n';
}

// The body of the function inside its try block; errors propagate.
void insert(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line,
            Copies copies) {
  pyx::Ref lines = read_lines(file_path);
  const Py_ssize_t n = PyList_GET_SIZE(lines.get());
  pyx::Ref result = pyx::Ref::steal(PyList_New(0));
  bool found = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* line = PyList_GET_ITEM(lines.get(), i);  // borrowed, lines is never changed
    append(result.get(), line);
    // if target_line in line and not found:
    if (!pyx::check(PySequence_Contains(line, target_line)) || found) continue;
    switch (copies) {
      case Copies::none:
        if (ends_with_newline(line)) {
          // new_lines[-1] = line.rstrip("\n")
          pyx::Ref cut = pyx::Ref::steal(PyUnicode_Substring(line, 0, PyUnicode_GET_LENGTH(line) - 1));
          pyx::check(PyList_SetItem(result.get(), PyList_GET_SIZE(result.get()) - 1, cut.release()));
        }
        break;
      case Copies::one:
        if (i + 1 < n) append(result.get(), PyList_GET_ITEM(lines.get(), i + 1));
        break;
      case Copies::three:
        if (i + 1 < n) {
          // lines[i + 1], lines[i + 2], lines[i + 3]: one or two lines after
          // the anchor fail as the indexing would.
          if (i + 3 >= n) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw pyx::Error{};
          }
          for (Py_ssize_t k = 1; k <= 3; ++k) append(result.get(), PyList_GET_ITEM(lines.get(), i + k));
        }
        break;
    }
    append(result.get(), code_to_add);
    found = true;
  }
  if (!found) {
    // print(f"Target line '{target_line}' not found in file. Code not added.")
    pyx::Ref empty = pyx::str("");
    pyx::Ref shown = pyx::Ref::steal(PyObject_Format(target_line, empty.get()));
    pyx::print(pyx::Ref::steal(
                   PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", shown.get()))
                   .get());
    return;
  }
  rewrite(module, file_path, result.get());
}

}  // namespace

pyx::Ref add_code_after(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line, Copies copies) {
  try {
    insert(module, file_path, code_to_add, target_line, copies);
  } catch (const pyx::Error&) {
    report_error();
  }
  return pyx::none();
}

void report_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pyx::Error{};
  pyx::Ref exc = pyx::Ref::steal(PyErr_GetRaisedException());
  pyx::Ref text = pyx::Ref::steal(PyObject_Str(exc.get()));
  pyx::print(pyx::Ref::steal(PyUnicode_FromFormat("An error occurred: %U", text.get())).get());
}

}  // namespace installer
