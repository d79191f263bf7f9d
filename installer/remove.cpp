// Block removal: a line holding a start marker opens a block that runs to
// the line where its nesting count ("<div" against "</div>", or braces)
// comes back to zero or below.
#include "installer.hpp"

namespace installer {
namespace {

// any(marker in line for marker in start_markers), iterating afresh per line
bool has_marker(PyObject* line, PyObject* start_markers) {
  for (const pyx::Ref& marker : pyx::iterate(start_markers)) {
    if (pyx::check(PySequence_Contains(line, marker.get()))) return true;
  }
  return false;
}

// line.count(text): non-overlapping, left to right.
Py_ssize_t count(PyObject* line, PyObject* text) {
  Py_ssize_t c = PyUnicode_Count(line, text, 0, PY_SSIZE_T_MAX);
  if (c < 0) throw pyx::Error{};
  return c;
}

pyx::Ref delete_blocks(PyObject* module, PyObject* file_path, PyObject* start_markers,
                       const char* opening, const char* closing) {
  pyx::Ref open_text = pyx::str(opening);
  pyx::Ref close_text = pyx::str(closing);
  pyx::Ref lines = read_lines(file_path);
  pyx::Ref kept = pyx::Ref::steal(PyList_New(0));
  bool in_block = false;
  long long depth = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
    PyObject* line = PyList_GET_ITEM(lines.get(), i);  // borrowed
    if (has_marker(line, start_markers)) {
      in_block = true;  // a marker inside an open block restarts the count
      depth = 0;
    }
    if (in_block) {
      depth += count(line, open_text.get()) - count(line, close_text.get());
      if (depth <= 0) in_block = false;
      continue;
    }
    pyx::check(PyList_Append(kept.get(), line));
  }
  rewrite(module, file_path, kept.get());
  return pyx::none();
}

}  // namespace

pyx::Ref delete_html_blocks(PyObject* module, PyObject* file_path, PyObject* start_markers) {
  return delete_blocks(module, file_path, start_markers, "<div", "</div>");
}

pyx::Ref delete_js_blocks(PyObject* module, PyObject* file_path, PyObject* start_markers) {
  return delete_blocks(module, file_path, start_markers, "{", "}");
}

}  // namespace installer
