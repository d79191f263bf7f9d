// Add_strategy_Velmora's internal surface: the text-file helpers, the five
// functions and the payload tables.
#pragma once

#include "pymodule.hpp"

namespace installer {

// ns(module, name): the namespace lookup both modules share.
using pyx::ns;

// with open(path) as f: return f.readlines()
pyx::Ref read_lines(PyObject* path);
// with open(path) as f: return f.read()
pyx::Ref read_text(PyObject* path);
// Writes pieces (a list of str) as the new text of `path`, atomically: a
// temporary file beside the real target, fsynced, given the target's
// permission bits (through its descriptor) and moved over it. The target is
// left as it was on failure, and when the temporary name no longer leads to
// the file written (swapped meanwhile): then what is there is left too.
// The temporary is ".velmora-tmp.<target's name>.<token>"; such files that a
// killed rewrite of the same target left behind are removed first.
void rewrite(PyObject* module, PyObject* path, PyObject* pieces);
// The sweep that rewrite does first, alone: the installation runs it before
// it checks a target, so the next import cleans up after a killed one.
void remove_stale_temporaries(PyObject* module, PyObject* path);

// A file lock of this platform: fcntl.flock, or msvcrt.locking on Windows;
// module is None where there is neither.
struct Locker {
  pyx::Ref module;
  bool msvcrt = false;
};

// An installation step's exclusive lock on its target, held from the check
// to the replace so that runs at once never insert a payload twice. It locks
// ".velmora-lock.<target's name>" beside the resolved target (created with
// mode 0o666 less the umask, opened read-only without following a link),
// and removes that file again while still holding it. Throws TimeoutError
// when another run keeps it past a few seconds, OSError when the name is not
// a regular file of ours. Where the folder cannot take the file, or the file
// system has no locks, it holds nothing: such a folder cannot be rewritten.
class TargetLock {
 public:
  TargetLock(PyObject* module, PyObject* path);
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

 private:
  void release();  // unlock (msvcrt) and close fd_
  pyx::Ref os_, lock_path_, fd_;
  Locker locker_;
};

// except Exception as e: print(f"An error occurred: {e}"); anything else
// (KeyboardInterrupt and the like) stays raised.
void report_error();

// The five functions; arguments are checked for count and names already.
enum class Copies { none, one, three };
pyx::Ref add_code_after(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line, Copies copies);
pyx::Ref delete_html_blocks(PyObject* module, PyObject* file_path, PyObject* start_markers);
pyx::Ref delete_js_blocks(PyObject* module, PyObject* file_path, PyObject* start_markers);

// A payload or an anchor line: leading spaces, text, trailing spaces.
struct Row {
  int lead;
  const char* text;
  int trail;
};

// One installation step's anchor and payload.
struct Step {
  const char* function;  // name in the module namespace
  const char* file;      // module attribute holding the path
  const char* payload;   // module attribute holding the payload
  Row anchor;
};

// The row alone, without a line break.
pyx::Ref row_text(const Row& row);

// Binds code1..code4 into the module.
void bind_payloads(PyObject* module);
extern const Step kSteps[4];

}  // namespace installer
